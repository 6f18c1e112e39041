// The link side of the stand-in service: answers queries over loopback TCP and
// the local socket as scripted per function id, and a small client for the main job.
#pragma once

int serveLink(int argc, char** argv);
int callLink(int argc, char** argv);
