// A closed sk::PeerConnection gives back everything it took: its GStreamer and ICE objects,
// its threads and its open descriptors. A host serves player after
// player; anything a departed player leaves behind adds up until the host runs out of files.
#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include <gst/gst.h>

#include "PeerConnectionTestPeer.h"
#include "net/PeerConnection.h"
#include "net/gst/GstHandles.h"
#include "support/ChildProcess.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

constexpr auto kWait = 15s;
constexpr auto kSettle = 20s;  // for threads and objects released after Close returns
constexpr int kCycles = 3;

int EntriesIn(const char* directory) {
    int count = 0;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(directory), closedir);
    if (!dir) {
        return -1;
    }
    while (const dirent* entry = readdir(dir.get())) {
        count += entry->d_name[0] != '.' ? 1 : 0;
    }
    return count;
}

struct Resources {
    int threads = 0;
    int descriptors = 0;
};

Resources Now() {
    return {EntriesIn("/proc/self/task"), EntriesIn("/proc/self/fd")};
}

// Live GstObjects per type, counted through GStreamer's tracing hooks by a tracer of our own.
// (GStreamer's leak tracer would do, but in 1.22 it deadlocks when objects are made on one
// thread while another finalizes some; GObject's instance counts need a debug build of GLib.)
class ObjectCounter {
  public:
    static ObjectCounter& Instance() {
        static ObjectCounter counter;
        return counter;
    }
    std::map<std::string, int> Live() {
        std::lock_guard lock(mutex_);
        return live_;
    }
    void Change(GstObject* object, int delta) {
        const std::string type = G_OBJECT_TYPE_NAME(object);
        std::lock_guard lock(mutex_);
        live_[type] += delta;
    }

  private:
    std::map<std::string, int> live_;
    std::mutex mutex_;  // guards live_
};

struct CountingTracer {
    GstTracer parent;
};
struct CountingTracerClass {
    GstTracerClass parent;
};
G_DEFINE_TYPE(CountingTracer, counting_tracer, GST_TYPE_TRACER)

void OnObjectCreated(GstTracer*, guint64, GstObject* object) {
    ObjectCounter::Instance().Change(object, 1);
}
void OnObjectDestroyed(GstTracer*, guint64, GstObject* object) {
    ObjectCounter::Instance().Change(object, -1);
}
void counting_tracer_class_init(CountingTracerClass*) {}
void counting_tracer_init(CountingTracer* tracer) {
    gst_tracing_register_hook(GST_TRACER(tracer), "object-created", G_CALLBACK(OnObjectCreated));
    gst_tracing_register_hook(GST_TRACER(tracer), "object-destroyed",
                              G_CALLBACK(OnObjectDestroyed));
}

// "GstWebRTCBin 3 (was 1)" for every type with more live objects than at the baseline.
std::string Grown(const std::map<std::string, int>& baseline) {
    std::ostringstream text;
    for (const auto& [type, count] : ObjectCounter::Instance().Live()) {
        const int before = baseline.count(type) != 0 ? baseline.at(type) : 0;
        if (count > before) {
            text << type << ' ' << count << " (was " << before << ")\n";
        }
    }
    return text.str();
}

bool ObjectsCounted() {
    const int before = ObjectCounter::Instance().Live()["GstPipeline"];
    const sk::gst::Ref<GstElement> probe(sk::gst::Adopt(gst_pipeline_new(nullptr)));
    return ObjectCounter::Instance().Live()["GstPipeline"] == before + 1;
}

// One player's life, as the host sees it.
enum class Life {
    OfferOnly,  // the offer is made, nobody answers, the host closes
    Played,     // connected, media and input flowed, the host closes, then the player goes
};

struct LifeCase {
    const char* name;
    Life life;
};

class PeerConnectionReleaseTest : public testing::TestWithParam<LifeCase> {
  protected:
    static void SetUpTestSuite() {
        gst_init(nullptr, nullptr);
        static const sk::gst::Ref<GstTracer> tracer(
            GST_TRACER(g_object_new(counting_tracer_get_type(), nullptr)));
    }

    void Live(Life life) {
        sk::PeerConnection host(sk::PeerConnection::Settings{.loopbackOnly = true});
        std::unique_ptr<sk::test::AnsweringPeer> player;
        if (life == Life::Played) {
            player = std::make_unique<sk::test::AnsweringPeer>(sk::test::AnsweringPeer::Callbacks{
                [&host](const std::string& sdp) { host.SetRemoteDescription(sdp, "answer"); },
                [&host](const std::string& candidate, const std::string& mid) {
                    host.AddRemoteCandidate(candidate, mid);
                }});
        }
        std::atomic<bool> offered{false};
        std::atomic<bool> connected{false};
        std::atomic<int> inputs{0};
        sk::PeerConnection::Callbacks callbacks;
        callbacks.onLocalDescription = [&](const std::string& sdp, const std::string&) {
            if (player) {
                player->SetOffer(sdp);
            }
            offered = true;
        };
        callbacks.onLocalCandidate = [&](const std::string& candidate, const std::string& mid) {
            if (player) {
                player->AddCandidate(candidate, mid);
            }
        };
        callbacks.onStateChange = [&](const std::string& state) {
            connected = connected || state == "connected";
        };
        callbacks.onInputMessage = [&](const std::uint8_t*, std::size_t) { ++inputs; };
        ASSERT_TRUE(host.Start(callbacks));
        ASSERT_TRUE(sk::test::WaitUntil([&] { return offered.load(); }, kWait));
        if (life == Life::Played) {
            ASSERT_TRUE(sk::test::WaitUntil(
                [&] { return connected.load() && player->inputChannelOpen(); }, kWait));
            for (int i = 0; i < 10 && player->decodedFrames() == 0; ++i) {
                const Bytes unit = encoder_.Next(true);
                host.SendVideo(sk::VideoCodec::H264, unit.data(), unit.size(), videoClock_ += 3000);
                host.SendAudio(kOpusPacket.data(), kOpusPacket.size(), audioClock_ += 960);
                sk::test::WaitUntil([&] { return player->decodedFrames() > 0; }, 100ms);
            }
            player->SendBinary({1, 2, 3});
            ASSERT_TRUE(sk::test::WaitUntil([&] { return inputs.load() > 0; }, kWait));
            EXPECT_GT(player->decodedFrames(), 0);
        }
        host.Close();
    }

    const Bytes kOpusPacket = {0xfc, 0xff, 0xfe};
    sk::test::TestVideoEncoder encoder_{160, 120};
    std::uint32_t videoClock_ = 0;
    std::uint32_t audioClock_ = 0;
};

TEST_P(PeerConnectionReleaseTest, ClosedConnectionsGiveBackObjectsThreadsAndDescriptors) {
    ASSERT_TRUE(ObjectsCounted()) << "GStreamer's tracing hooks do not run";
    // The first life creates what GStreamer keeps for the whole program (its clock, task
    // pools, the DTLS certificate agent): the baseline is taken after it.
    Live(GetParam().life);
    ASSERT_FALSE(HasFatalFailure());
    Resources baseline = Now();
    sk::test::WaitUntil(
        [&] {
            const Resources previous = baseline;
            baseline = Now();
            return baseline.threads == previous.threads &&
                   baseline.descriptors == previous.descriptors;
        },
        2s);
    const std::map<std::string, int> objects = ObjectCounter::Instance().Live();

    for (int cycle = 0; cycle < kCycles; ++cycle) {
        Live(GetParam().life);
        ASSERT_FALSE(HasFatalFailure()) << "cycle " << cycle;
    }

    std::string grown;
    Resources now;
    const bool released = sk::test::WaitUntil(
        [&] {
            grown = Grown(objects);
            now = Now();
            return grown.empty() && now.threads <= baseline.threads &&
                   now.descriptors <= baseline.descriptors;
        },
        kSettle);
    EXPECT_TRUE(released) << "after " << kCycles << " closed connections:\n"
                          << "threads " << now.threads << " (baseline " << baseline.threads
                          << "), descriptors " << now.descriptors << " (baseline "
                          << baseline.descriptors << "), live objects:\n"
                          << grown;
}

INSTANTIATE_TEST_SUITE_P(Lives, PeerConnectionReleaseTest,
                         testing::Values(LifeCase{"OfferOnly", Life::OfferOnly},
                                         LifeCase{"Played", Life::Played}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
