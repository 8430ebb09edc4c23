// Codec priorities over a fake codec table: which codecs end up offered, in
// which order, and what a failing stack leaves behind.
#include "engine/codec_priorities.h"

#include <gtest/gtest.h>

#include <map>

#include "sipstack/error.h"

namespace {

// Stands in for the codec table that engine::configureCodecs works on. A test fills the id lists,
// lets configureCodecs set priorities through the overrides, then compares what was recorded here,
// and the VideoCodecState passed along, with what it expects.
class FakeCodecs : public engine::CodecTarget {
 public:
  std::vector<std::string> audio;
  std::vector<std::string> video;
  // Audio and video ids share this map. An id that never had a priority set is absent from it,
  // which differs from an entry of 0.
  std::map<std::string, int> prio;  // last priority set per id
  std::string failAudioOn;          // setAudioPriority(id, >0) throws for this id
  std::string failVideoOn;
  std::vector<std::string> h264Formats;

  std::vector<std::string> audioCodecIds() override { return audio; }
  void setAudioPriority(const std::string& id, uint8_t p) override {
    // Throws before prio is written, so a refused id keeps its earlier value. Priority 0 is let
    // through, so disabling still works on the failing id: a refused H264/97 ends at 0, not
    // missing.
    if (p > 0 && id == failAudioOn) throw sipstack::Error(sipstack::kEInval, "Endpoint::codecSetPriority()", "EINVAL");
    prio[id] = p;
  }
  std::vector<std::string> videoCodecIds() override { return video; }
  void setVideoPriority(const std::string& id, uint8_t p) override {
    if (p > 0 && id == failVideoOn) throw sipstack::Error(sipstack::kEInval, "Endpoint::videoCodecSetPriority()", "EINVAL");
    prio[id] = p;
  }
  void setH264EncoderFormat(const std::string& id, int w, int h, int fps) override {
    // One string per call, such as "H264/97 1280x720@15", so a single comparison covers id, size
    // and rate.
    h264Formats.push_back(id + " " + std::to_string(w) + "x" + std::to_string(h) + "@" + std::to_string(fps));
  }
};

TEST(CodecPrioritiesTest, AudioAndVideoPriorityTable) {
  struct Case {
    const char* what;
    std::vector<std::string> audio, video;
    bool videoEnabled;
    std::string preferred;
    std::string failAudio, failVideo;
    std::map<std::string, int> expected;
    int count;
    std::string active;
  };
  // PCMA stands before PCMU/8000/1, so the expected 49 and 50 can't come from table order.
  // PCMU/16000/1 comes after it to show that a second PCMU match stays at 0.
  const std::vector<std::string> allAudio = {"speex/16000/1", "PCMA/8000/1", "G722/16000/1", "PCMU/8000/1",
                                             "PCMU/16000/1"};
  const std::vector<std::string> allVideo = {"H264/97", "VP8/100", "VP9/101"};
  // Video priorities step down from 200 by 10 in order of preference, and a codec that is absent
  // or refuses still uses up its step: H264 alone gets 180 when VP9 is preferred, and VP8 keeps
  // 190 when H264 refuses. On the audio side a throw for PCMU also leaves PCMA at 0.
  const std::vector<Case> cases = {
      {"G.711 only, mu-law first; first PCMU match only",
       allAudio, {}, false, "H264", "", "",
       {{"speex/16000/1", 0}, {"PCMA/8000/1", 49}, {"G722/16000/1", 0}, {"PCMU/8000/1", 50}, {"PCMU/16000/1", 0}},
       0, ""},
      {"no PCMU: PCMA gets 50", {"PCMA/8000/1", "G722/16000/1"}, {}, false, "H264", "", "",
       {{"PCMA/8000/1", 50}, {"G722/16000/1", 0}}, 0, ""},
      {"video disabled: all video off", {"PCMU/8000/1"}, allVideo, false, "H264", "", "",
       {{"PCMU/8000/1", 50}, {"H264/97", 0}, {"VP8/100", 0}, {"VP9/101", 0}}, 0, ""},
      {"VP8 preferred", {"PCMU/8000/1"}, allVideo, true, "VP8", "", "",
       {{"PCMU/8000/1", 50}, {"VP8/100", 200}, {"H264/97", 190}, {"VP9/101", 180}}, 3, "VP8"},
      {"VP9 preferred, only H.264 present", {"PCMU/8000/1"}, {"H264/97"}, true, "VP9", "", "",
       {{"PCMU/8000/1", 50}, {"H264/97", 180}}, 1, "H264"},
      {"lower-case vp8 is unknown: H.264 first", {"PCMU/8000/1"}, allVideo, true, "vp8", "", "",
       {{"PCMU/8000/1", 50}, {"H264/97", 200}, {"VP8/100", 190}, {"VP9/101", 180}}, 3, "H264"},
      {"a video codec that refuses is skipped", {"PCMU/8000/1"}, allVideo, true, "H264", "", "H264/97",
       {{"PCMU/8000/1", 50}, {"H264/97", 0}, {"VP8/100", 190}, {"VP9/101", 180}}, 2, "VP8"},
      {"an audio error stops the audio set-up after disabling", allAudio, {}, false, "H264", "PCMU/8000/1", "",
       {{"speex/16000/1", 0}, {"PCMA/8000/1", 0}, {"G722/16000/1", 0}, {"PCMU/8000/1", 0}, {"PCMU/16000/1", 0}},
       0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The fake and the state are new for each case, so no priority or active codec carries over.
    FakeCodecs fake;
    fake.audio = c.audio;
    fake.video = c.video;
    fake.failAudioOn = c.failAudio;
    fake.failVideoOn = c.failVideo;
    common::SipConfig config;
    config.videoEnabled = c.videoEnabled;
    config.preferredVideoCodec = c.preferred;
    engine::VideoCodecState video;
    engine::configureCodecs(fake, config, video);
    // Compares whole maps, so a codec left untouched fails as surely as a wrong number.
    EXPECT_EQ(fake.prio, c.expected);
    EXPECT_EQ(video.activeVideoCodecCount, c.count);
    EXPECT_EQ(video.activeVideoCodec, c.active);
  }
}

TEST(CodecPrioritiesTest, H264EncoderGetsConfiguredFormatAndActiveCodecIsKept) {
  FakeCodecs fake;
  fake.audio = {"PCMU/8000/1"};
  fake.video = {"H264/97", "VP8/100"};
  common::SipConfig config;
  config.videoEnabled = true;
  config.videoWidth = 1280;
  config.videoHeight = 720;
  config.videoFps = 15;
  engine::VideoCodecState video;
  video.activeVideoCodec = "VP8";  // from an earlier start
  engine::configureCodecs(fake, config, video);
  // Exactly one entry: VP8 is enabled too but gets no encoder format.
  EXPECT_EQ(fake.h264Formats, std::vector<std::string>{"H264/97 1280x720@15"});
  EXPECT_EQ(video.activeVideoCodec, "VP8");
  EXPECT_EQ(video.activeVideoCodecCount, 2);

  // Video disabled leaves both fields alone.
  config.videoEnabled = false;
  // Runs on the same state as before, so the 2 below is the first run's count; a reset would show
  // as 0.
  engine::configureCodecs(fake, config, video);
  EXPECT_EQ(video.activeVideoCodecCount, 2);
}

}  // namespace
