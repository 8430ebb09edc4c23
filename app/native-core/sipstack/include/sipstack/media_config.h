// Media settings of the endpoint (part of EpConfig). Defaults follow pjsua.
#pragma once

namespace sipstack {

struct MediaConfig {
  unsigned clockRate = 16000;        // conference bridge rate
  unsigned sndClockRate = 0;         // 0: the bridge rate
  unsigned channelCount = 1;
  unsigned audioFramePtime = 20;     // ms per bridge frame
  unsigned maxMediaPorts = 254;
  bool hasIoqueue = true;
  unsigned threadCnt = 1;            // media worker threads
  unsigned quality = 8;              // resampler / codec quality 1..10
  unsigned ptime = 0;                // 0: codec default
  bool noVad = false;
  unsigned ilbcMode = 30;
  unsigned txDropPct = 0;
  unsigned rxDropPct = 0;
  unsigned ecOptions = 0;            // echo-canceller algorithm code (0 default, 1 speex, 2 simple, 3 webrtc, 4 aec3)
  unsigned ecTailLen = 200;          // ms; 0 switches the canceller off
  unsigned sndRecLatency = 100;      // ms
  unsigned sndPlayLatency = 140;     // ms
  int jbInit = -1;                   // jitter buffer: -1 means the stack's default
  int jbMinPre = -1;
  int jbMaxPre = -1;
  int jbMax = -1;
  int sndAutoCloseTime = 1;          // seconds without connections before the device closes; -1 never
  bool vidPreviewEnableNative = true;
  bool sndUseSwClock = false;        // clock the bridge by a software clock even with a device
};

}  // namespace sipstack
