/* An independent floor control peer on Debian's libre, a program of its own
 * because libre's function names clash with ours.
 *
 *   bfcppeer decode          hex packets on stdin, one per line -> one summary line each
 *   bfcppeer encode          "prim conf tid user floor reqid status reqby err" lines -> hex
 *   bfcppeer server PORT     floor server over UDP on 127.0.0.1:PORT; prints every message,
 *                            grants every request and stops after the first release
 *   bfcppeer participant PORT CONF USER FLOOR [LOCALPORT]
 *                            Hello, FloorRequest and, once granted, FloorRelease to our
 *                            server on 127.0.0.1:PORT (from LOCALPORT, else any port);
 *                            exit 0 when the release is answered
 *
 * Summary lines: "prim=P ver=V conf=C tid=T user=U floors=F[,F] reqid=R status=S qpos=Q
 * reqby=B prio=I err=E attrs=A[,A] prims=P[,P]". A number left out is 0. */
/* libre's headers take the standard types from their includer. */
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>

#include <re.h>

struct summary {
	unsigned floors[8];
	unsigned nfloors;
	unsigned reqid, status, qpos, reqby, prio, err;
	char attrs[128];
	char prims[128];
};

static void list_add(char *buf, size_t size, unsigned v)
{
	size_t n = strlen(buf);
	snprintf(buf + n, size - n, "%s%u", n ? "," : "", v);
}

static void collect(const struct bfcp_attr *attr, struct summary *s)
{
	struct le *le;
	size_t i;

	switch (attr->type) {
	case BFCP_FLOOR_ID:
	case BFCP_FLOOR_REQ_STATUS:
		if (s->nfloors < 8)
			s->floors[s->nfloors++] = attr->v.u16;
		break;
	case BFCP_FLOOR_REQUEST_ID:
	case BFCP_FLOOR_REQ_INFO:
	case BFCP_OVERALL_REQ_STATUS:
		s->reqid = attr->v.u16;
		break;
	case BFCP_REQUESTED_BY_INFO:
		s->reqby = attr->v.u16;
		break;
	case BFCP_REQUEST_STATUS:
		s->status = attr->v.reqstatus.status;
		s->qpos = attr->v.reqstatus.qpos;
		break;
	case BFCP_PRIORITY:
		s->prio = attr->v.priority;
		break;
	case BFCP_ERROR_CODE:
		s->err = attr->v.errcode.code;
		break;
	case BFCP_SUPPORTED_ATTRS:
		for (i = 0; i < attr->v.supattr.attrc; i++)
			list_add(s->attrs, sizeof s->attrs, attr->v.supattr.attrv[i]);
		break;
	case BFCP_SUPPORTED_PRIMS:
		for (i = 0; i < attr->v.supprim.primc; i++)
			list_add(s->prims, sizeof s->prims, attr->v.supprim.primv[i]);
		break;
	default:
		break;
	}
	for (le = attr->attrl.head; le; le = le->next)
		collect(le->data, s);
}

static void print_summary(const struct bfcp_msg *msg)
{
	struct summary s;
	struct le *le;
	char floors[64] = "";
	unsigned i;

	memset(&s, 0, sizeof s);
	for (le = msg->attrl.head; le; le = le->next)
		collect(le->data, &s);
	for (i = 0; i < s.nfloors; i++)
		list_add(floors, sizeof floors, s.floors[i]);
	printf("prim=%u ver=%u conf=%u tid=%u user=%u floors=%s reqid=%u status=%u qpos=%u reqby=%u prio=%u err=%u "
	       "attrs=%s prims=%s\n",
	       (unsigned)msg->prim, (unsigned)msg->ver, (unsigned)msg->confid, (unsigned)msg->tid,
	       (unsigned)msg->userid, floors, s.reqid, s.status, s.qpos, s.reqby, s.prio, s.err, s.attrs,
	       s.prims);
	fflush(stdout);
}

static int hexval(int c)
{
	if (c >= '0' && c <= '9') return c - '0';
	if (c >= 'a' && c <= 'f') return c - 'a' + 10;
	if (c >= 'A' && c <= 'F') return c - 'A' + 10;
	return -1;
}

static int run_decode(void)
{
	static char line[20000];

	while (fgets(line, sizeof line, stdin)) {
		struct mbuf *mb = mbuf_alloc(4096);
		struct bfcp_msg *msg = NULL;
		size_t i;
		int err;

		for (i = 0; hexval(line[i]) >= 0 && hexval(line[i + 1]) >= 0; i += 2)
			mbuf_write_u8(mb, (uint8_t)(hexval(line[i]) * 16 + hexval(line[i + 1])));
		mb->pos = 0;
		err = bfcp_msg_decode(&msg, mb);
		if (err)
			printf("error %d\n", err);
		else
			print_summary(msg);
		mem_deref(msg);
		mem_deref(mb);
	}
	fflush(stdout);
	return 0;
}

/* Encodes a message with the attributes the floor species put in each
 * primitive, so the other side can compare field by field. */
static int encode_one(struct mbuf *mb, unsigned prim, uint32_t conf, uint16_t tid, uint16_t user, uint16_t floor,
		      uint16_t reqid, unsigned status, uint16_t reqby, unsigned errcode, bool r)
{
	struct bfcp_reqstatus rs;
	struct bfcp_errcode ec;
	enum bfcp_attrib attrv[] = {BFCP_FLOOR_ID, BFCP_FLOOR_REQUEST_ID, BFCP_REQUEST_STATUS};
	enum bfcp_prim primv[] = {BFCP_FLOOR_REQUEST, BFCP_FLOOR_RELEASE, BFCP_HELLO};
	struct bfcp_supattr sa;
	struct bfcp_supprim sp;

	rs.status = (enum bfcp_reqstat)status;
	rs.qpos = 0;
	memset(&ec, 0, sizeof ec);
	ec.code = (enum bfcp_err)errcode;
	sa.attrv = attrv;
	sa.attrc = 3;
	sp.primv = primv;
	sp.primc = 3;

	switch (prim) {
	case BFCP_FLOOR_REQUEST:
	case BFCP_FLOOR_QUERY:
		return bfcp_msg_encode(mb, 1, r, prim, conf, tid, user, 1, BFCP_FLOOR_ID, 0, &floor);
	case BFCP_FLOOR_RELEASE:
		return bfcp_msg_encode(mb, 1, r, prim, conf, tid, user, 2, BFCP_FLOOR_REQUEST_ID, 0, &reqid,
				       BFCP_FLOOR_ID, 0, &floor);
	case BFCP_FLOOR_REQUEST_STATUS:
	case BFCP_FLOOR_STATUS:
		return bfcp_msg_encode(mb, 1, r, prim, conf, tid, user, prim == BFCP_FLOOR_STATUS ? 2 : 1,
				       BFCP_FLOOR_REQ_INFO, 3, &reqid,
				       BFCP_OVERALL_REQ_STATUS, 1, &reqid,
				       BFCP_REQUEST_STATUS, 0, &rs,
				       BFCP_FLOOR_REQ_STATUS, 0, &floor,
				       BFCP_REQUESTED_BY_INFO, 0, &reqby,
				       BFCP_FLOOR_ID, 0, &floor);
	case BFCP_HELLO_ACK:
		return bfcp_msg_encode(mb, 1, r, prim, conf, tid, user, 2, BFCP_SUPPORTED_ATTRS, 0, &sa,
				       BFCP_SUPPORTED_PRIMS, 0, &sp);
	case BFCP_ERROR:
		return bfcp_msg_encode(mb, 1, r, prim, conf, tid, user, 1, BFCP_ERROR_CODE, 0, &ec);
	default:
		return bfcp_msg_encode(mb, 1, r, prim, conf, tid, user, 0);
	}
}

static int run_encode(void)
{
	char line[512];

	while (fgets(line, sizeof line, stdin)) {
		unsigned prim, conf, tid, user, floor, reqid, status, reqby, errcode;
		struct mbuf *mb;
		size_t i;
		int err;

		if (sscanf(line, "%u %u %u %u %u %u %u %u %u", &prim, &conf, &tid, &user, &floor, &reqid, &status,
			   &reqby, &errcode) != 9) {
			printf("error bad line\n");
			continue;
		}
		mb = mbuf_alloc(512);
		err = encode_one(mb, prim, conf, (uint16_t)tid, (uint16_t)user, (uint16_t)floor, (uint16_t)reqid,
				 status, (uint16_t)reqby, errcode, false);
		if (err) {
			printf("error %d\n", err);
		} else {
			for (i = 0; i < mb->end; i++)
				printf("%02x", mb->buf[i]);
			printf("\n");
		}
		mem_deref(mb);
	}
	fflush(stdout);
	return 0;
}

/* ---- floor server over UDP ---- */

static struct bfcp_conn *g_conn;
static struct tmr g_stop;
static int g_status;

static void stop_later(void *arg)
{
	(void)arg;
	re_cancel();
}

static void server_recv(const struct bfcp_msg *msg, void *arg)
{
	struct bfcp_attr *a;
	struct bfcp_reqstatus rs;
	enum bfcp_attrib attrv[] = {BFCP_FLOOR_ID, BFCP_FLOOR_REQUEST_ID, BFCP_REQUEST_STATUS, BFCP_FLOOR_REQ_INFO,
				     BFCP_OVERALL_REQ_STATUS, BFCP_FLOOR_REQ_STATUS, BFCP_REQUESTED_BY_INFO};
	enum bfcp_prim primv[] = {BFCP_FLOOR_REQUEST, BFCP_FLOOR_RELEASE, BFCP_FLOOR_REQUEST_STATUS,
				  BFCP_FLOOR_QUERY, BFCP_FLOOR_STATUS, BFCP_HELLO, BFCP_HELLO_ACK, BFCP_ERROR};
	struct bfcp_supattr sa = {attrv, 7};
	struct bfcp_supprim sp = {primv, 8};
	uint16_t floor = 0, reqid = 1;
	int err = 0;

	(void)arg;
	print_summary(msg);
	a = bfcp_msg_attr(msg, BFCP_FLOOR_ID);
	if (a)
		floor = a->v.floorid;
	a = bfcp_msg_attr(msg, BFCP_FLOOR_REQUEST_ID);
	if (a)
		reqid = a->v.floorreqid;
	rs.qpos = 0;

	switch (msg->prim) {
	case BFCP_HELLO:
		err = bfcp_reply(g_conn, msg, BFCP_HELLO_ACK, 2, BFCP_SUPPORTED_ATTRS, 0, &sa,
				 BFCP_SUPPORTED_PRIMS, 0, &sp);
		break;
	case BFCP_FLOOR_REQUEST:
	case BFCP_FLOOR_RELEASE:
		rs.status = msg->prim == BFCP_FLOOR_REQUEST ? BFCP_GRANTED : BFCP_RELEASED;
		err = bfcp_reply(g_conn, msg, BFCP_FLOOR_REQUEST_STATUS, 1,
				 BFCP_FLOOR_REQ_INFO, 2, &reqid,
				 BFCP_OVERALL_REQ_STATUS, 1, &reqid,
				 BFCP_REQUEST_STATUS, 0, &rs,
				 BFCP_FLOOR_REQ_STATUS, 0, &floor);
		printf("floor %u %s for user %u\n", floor, msg->prim == BFCP_FLOOR_REQUEST ? "granted" : "released",
		       msg->userid);
		fflush(stdout);
		if (msg->prim == BFCP_FLOOR_RELEASE)
			tmr_start(&g_stop, 300, stop_later, NULL);
		break;
	case BFCP_FLOOR_QUERY:
		rs.status = BFCP_ACCEPTED;
		err = bfcp_reply(g_conn, msg, BFCP_FLOOR_STATUS, 1, BFCP_FLOOR_ID, 0, &floor);
		break;
	default:
		break;
	}
	if (err) {
		printf("reply failed %d\n", err);
		g_status = 1;
	}
}

static int run_server(int port)
{
	struct sa laddr;
	int err;

	err = libre_init();
	if (err)
		return 2;
	sa_set_str(&laddr, "127.0.0.1", (uint16_t)port);
	err = bfcp_listen(&g_conn, BFCP_UDP, &laddr, NULL, server_recv, NULL);
	if (err) {
		fprintf(stderr, "bfcppeer: cannot listen on %d: %d\n", port, err);
		libre_close();
		return 2;
	}
	tmr_init(&g_stop);
	/* A run never lasts longer than this, whatever the other side does. */
	tmr_start(&g_stop, 60000, stop_later, NULL);
	printf("listening %d\n", port);
	fflush(stdout);
	re_main(NULL);
	tmr_cancel(&g_stop);
	g_conn = mem_deref(g_conn);
	libre_close();
	return g_status;
}

/* ---- floor participant over UDP ---- */

static struct sa g_server;
static uint32_t g_conf;
static uint16_t g_user, g_floor, g_reqid;

static void participant_stop(int err, const char *what)
{
	printf("%s%s%d\n", what, err ? " failed: " : " ", err);
	fflush(stdout);
	if (err)
		g_status = 1;
	re_cancel();
}

static void release_resp(int err, const struct bfcp_msg *msg, void *arg)
{
	struct bfcp_attr *a;

	(void)arg;
	if (!err && msg) {
		print_summary(msg);
		a = bfcp_msg_attr(msg, BFCP_FLOOR_REQ_INFO);
		if (!a || !bfcp_attr_subattr(a, BFCP_OVERALL_REQ_STATUS))
			err = EBADMSG;
	}
	participant_stop(err, "released");
}

static void request_resp(int err, const struct bfcp_msg *msg, void *arg)
{
	struct bfcp_attr *a, *ors, *rs;

	(void)arg;
	if (err || !msg) {
		participant_stop(err ? err : EBADMSG, "floor request");
		return;
	}
	print_summary(msg);
	a = bfcp_msg_attr(msg, BFCP_FLOOR_REQ_INFO);
	ors = a ? bfcp_attr_subattr(a, BFCP_OVERALL_REQ_STATUS) : NULL;
	rs = ors ? bfcp_attr_subattr(ors, BFCP_REQUEST_STATUS) : NULL;
	if (!rs || rs->v.reqstatus.status != BFCP_GRANTED) {
		participant_stop(EPROTO, "floor request");
		return;
	}
	g_reqid = a->v.floorreqid;
	printf("granted, request id %u\n", g_reqid);
	fflush(stdout);
	err = bfcp_request(g_conn, &g_server, BFCP_VER1, BFCP_FLOOR_RELEASE, g_conf, g_user, release_resp, NULL, 2,
			   BFCP_FLOOR_REQUEST_ID, 0, &g_reqid, BFCP_FLOOR_ID, 0, &g_floor);
	if (err)
		participant_stop(err, "release request");
}

static void hello_resp(int err, const struct bfcp_msg *msg, void *arg)
{
	(void)arg;
	if (err || !msg) {
		participant_stop(err ? err : EBADMSG, "hello");
		return;
	}
	print_summary(msg);
	err = bfcp_request(g_conn, &g_server, BFCP_VER1, BFCP_FLOOR_REQUEST, g_conf, g_user, request_resp, NULL, 1,
			   BFCP_FLOOR_ID, 0, &g_floor);
	if (err)
		participant_stop(err, "floor request");
}

/* Messages the server starts (FloorStatus to others) only get printed. */
static void participant_recv(const struct bfcp_msg *msg, void *arg)
{
	(void)arg;
	print_summary(msg);
}

static int run_participant(int port, uint32_t conf, uint16_t user, uint16_t floor, int localPort)
{
	struct sa laddr;
	int err;

	if (libre_init())
		return 2;
	g_conf = conf;
	g_user = user;
	g_floor = floor;
	sa_set_str(&g_server, "127.0.0.1", (uint16_t)port);
	sa_set_str(&laddr, "127.0.0.1", (uint16_t)localPort);
	err = bfcp_listen(&g_conn, BFCP_UDP, &laddr, NULL, participant_recv, NULL);
	if (!err)
		err = bfcp_request(g_conn, &g_server, BFCP_VER1, BFCP_HELLO, conf, user, hello_resp, NULL, 0);
	if (err) {
		fprintf(stderr, "bfcppeer: %d\n", err);
		g_conn = mem_deref(g_conn);
		libre_close();
		return 2;
	}
	tmr_init(&g_stop);
	tmr_start(&g_stop, 60000, stop_later, NULL);
	re_main(NULL);
	tmr_cancel(&g_stop);
	g_conn = mem_deref(g_conn);
	libre_close();
	return g_status;
}

int main(int argc, char **argv)
{
	if (argc >= 6 && !strcmp(argv[1], "participant"))
		return run_participant(atoi(argv[2]), (uint32_t)atoi(argv[3]), (uint16_t)atoi(argv[4]),
				       (uint16_t)atoi(argv[5]), argc >= 7 ? atoi(argv[6]) : 0);
	if (argc >= 2 && !strcmp(argv[1], "decode"))
		return run_decode();
	if (argc >= 2 && !strcmp(argv[1], "encode"))
		return run_encode();
	if (argc >= 3 && !strcmp(argv[1], "server"))
		return run_server(atoi(argv[2]));
	fprintf(stderr, "usage: bfcppeer decode | encode | server PORT | participant PORT CONF USER FLOOR [LOCALPORT]\n");
	return 2;
}
