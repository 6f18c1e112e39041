// The three RTP header-extension URIs of our own namespace. Both ends of a
// call must use the same texts.
#pragma once

enum SdpExtHeaderType { SDP_EXTHDR_STREAM_ID = 0, SDP_EXTHDR_FRAME_TYPE = 1, SDP_EXTHDR_VAD_LEVEL = 2 };

#define SDP_EXTHDR_URI_STREAM_ID "urn:x-norvel:rtp-hdrext:stream-id"
#define SDP_EXTHDR_URI_FRAME_TYPE "urn:x-norvel:rtp-hdrext:frame-type"
#define SDP_EXTHDR_URI_VAD_LEVEL "urn:x-norvel:rtp-hdrext:vad-level"
