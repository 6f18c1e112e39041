#!/usr/bin/env python3
"""A contact that forges the first user's roster: once that user is present,
it sends iq results carrying a roster to the user's full JID, one with an id
of the "dummy" kind and one with the id the next roster query will carry,
then a chat so the test knows both went ahead of it."""
import signal
import sys

import slixmpp

JID, PASSWORD, CA, PEER_FULL, NEXT_ROSTER_ID = sys.argv[1:6]
ROSTER = ("<iq xmlns='jabber:client' type='result' to='%s' id='%s'><query xmlns='jabber:iq:roster'>"
          "<item jid='mallory@example.test' name='Boss' subscription='both'><group>Team</group></item>"
          "</query></iq>")


class Forger(slixmpp.ClientXMPP):
    def __init__(self):
        super().__init__(JID, PASSWORD)
        self.ssl_context.load_verify_locations(CA)
        self.sent = False
        self.add_event_handler("session_start", self.start)
        self.add_event_handler("presence", self.presence)

    async def start(self, _event):
        await self.get_roster()
        self.send_presence()
        print("ready", flush=True)

    def presence(self, pres):
        if pres["from"].full == PEER_FULL and pres["type"] != "unavailable" and not self.sent:
            self.sent = True
            for forged_id in ("dummy-forged", NEXT_ROSTER_ID):
                self.send_raw(ROSTER % (PEER_FULL, forged_id))
            self.send_message(mto=PEER_FULL, mbody="forged", mtype="chat")
            print("forged", flush=True)
            self.disconnect()


forger = Forger()
forger.connect(("127.0.0.1", 5222))
signal.alarm(60)  # bounds only a fault
forger.process(forever=False)
sys.exit(0 if forger.sent else 1)
