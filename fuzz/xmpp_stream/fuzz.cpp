// Any byte stream: the first octets choose the caps and where the stream is
// cut; every stanza goes through the client's stanza handling (unknown and
// "dummy" ids included), is walked, copied and sometimes kept; some stanzas
// reset the reader from inside the callback.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "xmpp/xmppstanza.h"

namespace {

struct NullPort : XmppClientPort {
    void sendText(const std::string& t) override {
        if (t.empty()) abort();
    }
    void toSelf(XmppSelfSignal) override {}
    void startEncryption() override {}
    void messageInd(const std::string&, const std::string&, const char*) override {}
    void presenceInd(const std::string&, const std::string&, const std::string&, bool) override {}
    void log(const char*) override {}
};

struct State {
    std::vector<XmppElement*> kept;
    int stanzas = 0;
    NullPort port;
    XmppSession session{port};
};

void onRoster(void*, XmppRoster* r) {
    for (size_t i = 0; i < r->count(); ++i)
        if (r->at(i)->jid.size() > (1u << 30)) abort();
}

size_t walk(const XmppElement* e, int depth) {
    if (depth > 10000) abort();
    size_t n = e->name.size() + e->text.size();
    for (const XmppElement* c : e->children) n += walk(c, depth + 1);
    return n;
}

void onStart(XmppStreamReader*, const XmppStreamHeader* h, void*) {
    if (h->id && strlen(h->id) > (1u << 24)) abort();
}

bool onStanza(XmppStreamReader* reader, XmppElement* s, void* ud) {
    auto* st = static_cast<State*>(ud);
    st->stanzas++;
    // The client's own handling, with a pending id and the encrypted flag
    // taken from the stream so both paths run.
    st->session.pendingIds.push_back("roster_" + std::to_string(st->stanzas));
    st->session.encrypted = st->stanzas % 2 == 0;
    xmpp_client_stanza_cb(reader, s, &st->session);
    XmppElement* copy = xmpp_element_copy(s);
    if (walk(copy, 0) != walk(s, 0)) abort();
    XmppElement** all = xmpp_element_children(s, s->children.empty() ? "x" : s->children[0]->name.c_str());
    int n = 0;
    while (all[n]) ++n;
    if (n != xmpp_element_count_children(s, s->children.empty() ? "x" : s->children[0]->name.c_str())) abort();
    xmpp_element_children_free(all);
    xmpp_element_attribute(s, "id");
    xmpp_element_free(copy);
    if (s->stanzaType == XMPP_STANZA_SASL_SUCCESS || s->stanzaType == XMPP_STANZA_PROCEED)
        xmpp_stream_reader_reset(reader);
    if (st->stanzas % 3 == 0) {
        st->kept.push_back(s);
        return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    State st;
    st.session.callbacks.onRoster = onRoster;
    st.session.user = "u";
    st.session.domain = "d";
    XmppStreamReader* r = xmpp_stream_reader_new(onStart, onStart, onStanza, &st);
    xmpp_stream_reader_set_limits(r, 64 + size_t(data[0]) * 64, 1 + data[1] % 32);
    const size_t step = 1 + data[2] % 61;
    const char* text = reinterpret_cast<const char*>(data + 3);
    size_t left = size - 3;
    while (left > 0) {
        const size_t n = left < step ? left : step;
        if (!xmpp_stream_reader_feed(r, text, n)) {
            if (xmpp_stream_reader_feed(r, "<a/>", 4)) abort();  // refused until reset
            xmpp_stream_reader_reset(r);
        }
        text += n;
        left -= n;
    }
    xmpp_stream_reader_free(r);
    for (XmppElement* e : st.kept) xmpp_element_free(e);
    return 0;
}
