#!/usr/bin/env python3
"""The second user of the XMPP test: a slixmpp client that publishes a vCard,
answers the first user's presence with a chat and waits for a chat back."""
import signal
import sys

import slixmpp

JID, PASSWORD, CA, PEER = sys.argv[1:5]


class Bob(slixmpp.ClientXMPP):
    def __init__(self):
        super().__init__(JID, PASSWORD)
        self.ssl_context.load_verify_locations(CA)
        self.register_plugin("xep_0054")
        self.chatted = False
        self.got_chat = False
        self.add_event_handler("session_start", self.start)
        self.add_event_handler("message", self.message)
        self.add_event_handler("presence", self.presence)

    async def start(self, _event):
        await self.get_roster()
        vcard = self["xep_0054"].make_vcard()
        vcard["FN"] = "Bob Builder"
        await self["xep_0054"].publish_vcard(vcard)
        self.send_presence(pshow="away", pstatus="at the desk")
        print("ready", flush=True)

    def presence(self, pres):
        if pres["from"].bare == PEER and pres["type"] in ("available", "chat", "away", "dnd", "xa") and not self.chatted:
            print("presence from %s: %s" % (PEER, pres["show"] or "available"), flush=True)
            self.chatted = True
            self.send_message(mto=PEER, mbody="hello alice <3", mtype="chat")
            if self.got_chat:
                self.disconnect()

    def message(self, msg):
        if msg["type"] in ("chat", "normal") and msg["body"]:
            print("chat from %s: %s" % (msg["from"].bare, msg["body"]), flush=True)
            self.got_chat = True
            if self.chatted:
                self.disconnect()


bob = Bob()
bob.connect(("127.0.0.1", 5222))
signal.alarm(60)  # bounds only a fault
bob.process(forever=False)
sys.exit(0 if bob.got_chat else 1)
