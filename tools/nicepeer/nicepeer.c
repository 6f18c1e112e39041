/* An independent ICE peer (Debian's libnice, RFC 5245 mode, regular
 * nomination) for the connection manager's ICE: it writes its candidate lines
 * to a file, reads the other side's from another, runs ICE on one stream of
 * two components and, once a pair is chosen, sends media on component 1 and
 * counts what comes back.
 *
 * usage: nicepeer --controlling|--controlled --out FILE --peer-file FILE
 *                 [--local-ip IP] [--port N] [--media N] [--relay HOST PORT USER PASSWORD]
 *                 [--extensions]
 *
 * --extensions ends each candidate line with the extension attributes that
 * browsers and other standard agents add ("generation 0 network-id 1
 * network-cost 10"), and writes the feedback lines such agents send.
 */
#include <agent.h>

#include <glib.h>
#include <glib/gstdio.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Runs one ICE session from callbacks and timers on a single GLib main loop, so they share the
   file-level state without locks. Gathering starts in main; when it is done, the local lines are
   published and a timer polls for the peer's file. The peer's credentials and candidates let the
   connectivity checks begin, and state changes then mark the two components ready. Once both are,
   media or a short wait follows. The exit status comes from the flags and counters left when the
   loop ends, not from which timer ended it. */
#define EXTENSIONS " generation 0 network-id 1 network-cost 10"

static GMainLoop *loop;
static NiceAgent *agent;
static guint stream;
static const char *outFile, *peerFile;
/* ready is indexed by component number, 1 or 2, so slot 0 stays unused. */
static int mediaCount, received, ready[3], failed, sent;
static gboolean relayOnly, extensions;

/* Builds the text in memory and publishes it in one step, since the other side may be polling for
   the file. With relayOnly set, other candidates are still gathered but left out of the text, so
   the peer isn't told of them. */
static void
write_candidates (void)
{
  gchar *ufrag = NULL, *pwd = NULL;
  GString *text = g_string_new (NULL);
  int written = 0;
  for (guint comp = 1; comp <= 2; ++comp) {
    GSList *list = nice_agent_get_local_candidates (agent, stream, comp);
    for (GSList *i = list; i; i = i->next) {
      NiceCandidate *c = i->data;
      gchar addr[NICE_ADDRESS_STRING_LEN], base[NICE_ADDRESS_STRING_LEN];
      if (relayOnly && c->type != NICE_CANDIDATE_TYPE_RELAYED)
        continue;
      nice_address_to_string (&c->addr, addr);
      ++written;
      if (c->type == NICE_CANDIDATE_TYPE_HOST) {
        g_string_append_printf (text, "a=candidate:%s %u UDP %u %s %u typ host%s\r\n", c->foundation, comp,
            c->priority, addr, nice_address_get_port (&c->addr), extensions ? EXTENSIONS : "");
      } else {
        nice_address_to_string (&c->base_addr, base);
        g_string_append_printf (text, "a=candidate:%s %u UDP %u %s %u typ %s raddr %s rport %u%s\r\n",
            c->foundation, comp, c->priority, addr, nice_address_get_port (&c->addr),
            c->type == NICE_CANDIDATE_TYPE_RELAYED ? "relay" : "srflx", base, nice_address_get_port (&c->base_addr),
            extensions ? EXTENSIONS : "");
      }
    }
    /* The list and the candidates in it are the caller's to free. */
    g_slist_free_full (list, (GDestroyNotify) nice_candidate_free);
  }
  if (written == 0)
    printf ("nicepeer: no %scandidate gathered\n", relayOnly ? "relay " : "");
  if (extensions)
    g_string_append (text, "a=rtcp-fb:96 goog-remb\r\na=rtcp-fb:96 transport-cc\r\na=rtcp-fb:96 nack\r\n");
  nice_agent_get_local_credentials (agent, stream, &ufrag, &pwd);
  g_string_append_printf (text, "a=ice-ufrag:%s\r\na=ice-pwd:%s\r\n", ufrag, pwd);
  /* The rename makes the file appear whole under its final name. A reader that takes the first
     file it can open, as read_peer does, would otherwise risk finding it without the credentials,
     which come last. The mode is narrowed before the rename because the text holds the ICE
     password. */
  gchar *tmp = g_strconcat (outFile, ".tmp", NULL);
  g_file_set_contents (tmp, text->str, -1, NULL);
  g_chmod (tmp, 0600);
  g_rename (tmp, outFile);
  g_free (tmp);
  g_free (ufrag);
  g_free (pwd);
  g_string_free (text, TRUE);
}

/* Repeats while the peer's file can't be read. The first successful read is final: the timer is
   removed whether or not the contents were usable. */
static gboolean
read_peer (gpointer data)
{
  gchar *contents = NULL;
  (void) data;
  if (!g_file_get_contents (peerFile, &contents, NULL, NULL))
    return G_SOURCE_CONTINUE;
  gchar **lines = g_strsplit (contents, "\n", -1);
  GSList *cands[3] = { NULL, NULL, NULL };
  gchar *ufrag = NULL, *pwd = NULL;
  for (gchar **l = lines; *l; ++l) {
    /* Splitting at the newline leaves the carriage return of a CRLF line, which would otherwise
       become part of the password. */
    g_strchomp (*l);
    if (g_str_has_prefix (*l, "a=ice-ufrag:"))
      ufrag = g_strdup (*l + 12);
    else if (g_str_has_prefix (*l, "a=ice-pwd:"))
      pwd = g_strdup (*l + 10);
    else if (g_str_has_prefix (*l, "a=candidate:")) {
      NiceCandidate *c = nice_agent_parse_remote_candidate_sdp (agent, stream, *l);
      /* The component number comes from the peer's line and indexes cands, so anything but 1 or 2
         is freed rather than stored. */
      if (c && c->component_id >= 1 && c->component_id <= 2)
        cands[c->component_id] = g_slist_append (cands[c->component_id], c);
      else if (c)
        nice_candidate_free (c);
    }
  }
  if (!ufrag || !pwd) {
    g_printerr ("nicepeer: no credentials in %s\n", peerFile);
    failed = 1;
    g_main_loop_quit (loop);
  } else {
    /* Credentials go in before the candidates, because the checks that candidates set off are
       authenticated with them. */
    nice_agent_set_remote_credentials (agent, stream, ufrag, pwd);
    for (guint comp = 1; comp <= 2; ++comp) {
      int n = nice_agent_set_remote_candidates (agent, stream, comp, cands[comp]);
      printf ("nicepeer: component %u: %d remote candidates\n", comp, n);
      /* The agent keeps its own copies, so the parsed candidates are freed here. */
      g_slist_free_full (cands[comp], (GDestroyNotify) nice_candidate_free);
    }
  }
  g_free (ufrag);
  g_free (pwd);
  g_strfreev (lines);
  g_free (contents);
  return G_SOURCE_REMOVE;
}

static void
on_gathering_done (NiceAgent *a, guint stream_id, gpointer data)
{
  (void) a; (void) stream_id; (void) data;
  write_candidates ();
  g_timeout_add (50, read_peer, NULL);
}

static gboolean
finish (gpointer data)
{
  (void) data;
  g_main_loop_quit (loop);
  return G_SOURCE_REMOVE;
}

/* Sends the whole batch in one go, once. Only packets the agent took in full count as sent, so a
   single refusal keeps sent below mediaCount and the run fails. */
static gboolean
send_media (gpointer data)
{
  (void) data;
  for (int i = 0; i < mediaCount; ++i) {
    char packet[172];
    /* The first byte runs from 0x40 to 0x7f and then repeats: packet 63 gives 0x7f, packet 64
       gives 0x40 again. Its top two bits are 01, while a STUN message starts with 00, so media
       can't be taken for a connectivity check. */
    memset (packet, 0x40 | (i & 0x3f), sizeof packet);
    if (nice_agent_send (agent, stream, 1, sizeof packet, packet) == sizeof packet)
      ++sent;
  }
  /* The other side's media may all be here already. */
  if (received == mediaCount && sent == mediaCount)
    g_timeout_add (500, finish, NULL);
  return G_SOURCE_REMOVE;
}

static void
on_state (NiceAgent *a, guint stream_id, guint comp, guint state, gpointer data)
{
  (void) data;
  if (state == NICE_COMPONENT_STATE_FAILED) {
    printf ("nicepeer: component %u failed\n", comp);
    failed = 1;
    g_main_loop_quit (loop);
    return;
  }
  /* A component may report ready more than once; only the first report counts, so the timers below
     are armed once. */
  if (state != NICE_COMPONENT_STATE_READY || comp > 2 || ready[comp])
    return;
  ready[comp] = 1;
  NiceCandidate *local = NULL, *remote = NULL;
  if (nice_agent_get_selected_pair (a, stream_id, comp, &local, &remote)) {
    gchar la[NICE_ADDRESS_STRING_LEN], ra[NICE_ADDRESS_STRING_LEN];
    nice_address_to_string (&local->addr, la);
    nice_address_to_string (&remote->addr, ra);
    printf ("nicepeer: component %u ready: %s:%u (%s) -> %s:%u (%s)\n", comp, la, nice_address_get_port (&local->addr),
        local->type == NICE_CANDIDATE_TYPE_RELAYED ? "relay" : "host", ra, nice_address_get_port (&remote->addr),
        remote->type == NICE_CANDIDATE_TYPE_RELAYED ? "relay" : "host");
    fflush (stdout);
  }
  if (ready[1] && ready[2]) {
    /* The property keeps the role the agent started with, not a switched one. */
    gboolean controlling = FALSE;
    g_object_get (a, "controlling-mode", &controlling, NULL);
    printf ("nicepeer: concluded (started %s)\n", controlling ? "controlling" : "controlled");
    fflush (stdout);
    if (mediaCount > 0) {
      /* The other side may still be concluding: media goes out shortly after. */
      g_timeout_add (300, send_media, NULL);
      /* Upper limit for the media exchange: if packets are lost, the loop still ends and the
         counts decide the result. */
      g_timeout_add (30000, finish, NULL);
    } else {
      /* Without media, the agent stays up another second so that it can still answer the peer's
         checks. */
      g_timeout_add (1000, finish, NULL);
    }
  }
}

static void
on_recv (NiceAgent *a, guint stream_id, guint comp, guint len, gchar *buf, gpointer data)
{
  (void) a; (void) stream_id; (void) buf; (void) data;
  /* The order of the tests matters: received grows only for 172-byte packets on component 1. If
     the last packet arrives before send_media has run, sent is still short here and send_media
     arms the finish timer instead. */
  if (comp == 1 && len == 172 && ++received == mediaCount && sent == mediaCount)
    g_timeout_add (500, finish, NULL);
}

int
main (int argc, char **argv)
{
  gboolean controlling = FALSE;
  guint port = 0;
  const char *relayHost = NULL, *relayUser = NULL, *relayPass = NULL;
  guint relayPort = 0;
  const char *localIp = "127.0.0.1";
  for (int i = 1; i < argc; ++i) {
    if (!strcmp (argv[i], "--controlling")) controlling = TRUE;
    else if (!strcmp (argv[i], "--controlled")) controlling = FALSE;
    else if (!strcmp (argv[i], "--out") && i + 1 < argc) outFile = argv[++i];
    else if (!strcmp (argv[i], "--peer-file") && i + 1 < argc) peerFile = argv[++i];
    else if (!strcmp (argv[i], "--port") && i + 1 < argc) port = (guint) atoi (argv[++i]);
    else if (!strcmp (argv[i], "--local-ip") && i + 1 < argc) localIp = argv[++i];
    else if (!strcmp (argv[i], "--media") && i + 1 < argc) mediaCount = atoi (argv[++i]);
    else if (!strcmp (argv[i], "--extensions")) extensions = TRUE;
    else if (!strcmp (argv[i], "--relay") && i + 4 < argc) {
      relayHost = argv[++i];
      relayPort = (guint) atoi (argv[++i]);
      relayUser = argv[++i];
      relayPass = argv[++i];
      relayOnly = TRUE;
    } else {
      fprintf (stderr, "usage: nicepeer --controlling|--controlled --out FILE --peer-file FILE [--port N] "
          "[--local-ip IP] [--media N] [--relay HOST PORT USER PASSWORD] [--extensions]\n");
      return 2;
    }
  }
  if (!outFile || !peerFile)
    return 2;
  loop = g_main_loop_new (NULL, FALSE);
  agent = nice_agent_new_full (g_main_loop_get_context (loop), NICE_COMPATIBILITY_RFC5245,
      NICE_AGENT_OPTION_REGULAR_NOMINATION);
  /* TCP candidates are off, which fits the fixed "UDP" in the written lines. */
  g_object_set (agent, "controlling-mode", controlling, "upnp", FALSE, "ice-tcp", FALSE, NULL);
  NiceAddress local;
  nice_address_init (&local);
  nice_address_set_from_string (&local, localIp);
  nice_agent_add_local_address (agent, &local);
  g_signal_connect (agent, "candidate-gathering-done", G_CALLBACK (on_gathering_done), NULL);
  g_signal_connect (agent, "component-state-changed", G_CALLBACK (on_state), NULL);
  stream = nice_agent_add_stream (agent, 2);
  /* Equal lower and upper bounds pin each component to one port: --port 5000 gives 5000 and 5001.
     Zero leaves the choice to the agent. */
  if (port)
    for (guint comp = 1; comp <= 2; ++comp)
      nice_agent_set_port_range (agent, stream, comp, port + comp - 1, port + comp - 1);
  if (relayHost)
    for (guint comp = 1; comp <= 2; ++comp)
      nice_agent_set_relay_info (agent, stream, comp, relayHost, relayPort, relayUser, relayPass,
          NICE_RELAY_TYPE_TURN_UDP);
  /* Receiving must be attached for both components, even without media, because the agent handles
     incoming checks through it. */
  for (guint comp = 1; comp <= 2; ++comp)
    nice_agent_attach_recv (agent, stream, comp, g_main_loop_get_context (loop), on_recv, NULL);
  nice_agent_gather_candidates (agent, stream);
  /* Limit for the whole run, including the wait for a peer file that never comes. */
  g_timeout_add (60000, finish, NULL);
  g_main_loop_run (loop);
  if (mediaCount > 0)
    printf ("nicepeer: media: sent %d, received %d packets of 172 bytes on the chosen pair\n", sent, received);
  int ok = !failed && ready[1] && ready[2] && (mediaCount == 0 || (sent == mediaCount && received == mediaCount));
  /* Removed at the end so that a later peer doesn't pick up the credentials of a finished session. */
  g_unlink (outFile);
  g_object_unref (agent);
  g_main_loop_unref (loop);
  return ok ? 0 : 1;
}
