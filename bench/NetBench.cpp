// Cost of sk::PeerConnection::SendVideo when one access unit fans out to 1, 2 and 4 players:
// CPU time of this process (the calling thread, GStreamer's streaming threads, ICE, DTLS and
// SRTP) per 1080p60-sized access unit (about 30 kB) and per peer, against two references
// measured in the same run: a memcpy of the same bytes per peer, and a bare
// `appsrc ! rtph264pay ! fakesink` per peer (packetizing without WebRTC).
//
// The receiving webrtcbins (one per peer, on loopback) live in a child process, this same
// program started with --receivers, so that their CPU time is not counted.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <nlohmann/json.hpp>

#include "PeerConnectionTestPeer.h"
#include "net/PeerConnection.h"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// Bytes in each access unit: five header bytes from MakeAccessUnit plus random payload filling up
// to this size.
constexpr std::size_t kUnitSize = 30'000;
constexpr int kUnits = 60;                     // 1 s at 60 frames per second
// 90000 ticks per second divided by 60 units per second gives 1500 ticks between consecutive RTP
// timestamps.
constexpr std::uint32_t kTicksPerUnit = 1500;  // 90 kHz at 60 frames per second
// Roughly 1/60 s. PacedCpu adds this to a running deadline rather than sleeping a fixed amount, so
// the rate holds even when a send takes part of the interval.
constexpr auto kUnitInterval = std::chrono::microseconds(16'667);
// Kept inside the measured stretch so that packets still being processed by the streaming, DTLS
// and SRTP threads after the last send are counted.
constexpr auto kDrain = 200ms;
// Each reference handles kUnits * 20 = 1200 units per peer, which makes a short per-unit cost
// large enough to measure.
constexpr int kReferenceRepeats = 20;  // the references run unpaced, this many times kUnits

// RUSAGE_SELF covers every thread of this process but not the receivers' child process, which is
// why the receivers run there.
double CpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // The two microsecond fields are added before dividing, so a combined value of 1e6 or more
    // still converts correctly, for example 0.7 s + 0.6 s giving 1.3 s.
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A non-IDR slice of kUnitSize bytes in Annex B form, with no start code inside the payload.
Bytes MakeAccessUnit() {
    // Annex B start code followed by NAL header byte 0x41, whose type field is 1, a non-IDR slice.
    Bytes unit = {0, 0, 0, 1, 0x41};
    // The fixed seed gives the same payload on every run.
    std::mt19937 random(7);
    // Zero is excluded, so the payload can never contain the 00 00 01 of a start code.
    std::uniform_int_distribution<int> byte(1, 255);
    // Stops at exactly kUnitSize bytes: the 5 header bytes plus 29995 random ones.
    while (unit.size() < kUnitSize)
        unit.push_back(static_cast<std::uint8_t>(byte(random)));
    return unit;
}

// Writes JSON lines to a file descriptor; callbacks on several threads share it.
class LineWriter {
  public:
    explicit LineWriter(int fd) : fd_(fd) {}
    void Write(const Json& message) {
        // The whole line is built before the lock is taken, so serialization happens outside the
        // critical section.
        const std::string line = message.dump() + "\n";
        // Holding the lock across the write loop keeps the lines from different threads whole, so
        // the reader at the other end never sees two messages interleaved.
        std::lock_guard lock(mutex_);
        for (std::size_t done = 0; done < line.size();) {
            // A pipe may accept only part of the line, so the loop resumes from the first byte not
            // yet written.
            const ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
            // On an error or a zero-byte write, the rest of the line is dropped and nothing is
            // reported.
            if (n <= 0)
                return;
            done += static_cast<std::size_t>(n);
        }
    }

  private:
    int fd_;
    std::mutex mutex_;  // guards writes to fd_
};

// --receivers: answering peers created on demand, driven over stdin/stdout.
int RunReceivers() {
    // Declared before `peers`, so it is destroyed after them and outlives the callbacks that write
    // to it.
    LineWriter out(STDOUT_FILENO);
    std::map<int, std::unique_ptr<sk::test::AnsweringPeer>> peers;
    std::string line;
    while (std::getline(std::cin, line)) {
        // With exceptions disabled, a malformed line parses to a discarded value rather than
        // throwing; that value is not an object, so the line is skipped.
        const Json message = Json::parse(line, nullptr, false);
        if (!message.is_object())
            continue;
        const int id = message.value("peer", -1);
        const std::string type = message.value("type", "");
        // A second offer for an id that already exists replaces that peer and destroys the old
        // one.
        if (type == "offer") {
            auto peer = std::make_unique<sk::test::AnsweringPeer>(
                sk::test::AnsweringPeer::Callbacks{
                    [&out, id](const std::string& sdp) {
                        out.Write({{"peer", id}, {"type", "answer"}, {"sdp", sdp}});
                    },
                    [&out, id](const std::string& candidate, const std::string& mid) {
                        out.Write({{"peer", id},
                                   {"type", "candidate"},
                                   {"candidate", candidate},
                                   {"mid", mid}});
                    }},
                sk::test::AnsweringPeer::Options{false});
            peer->SetOffer(message.value("sdp", ""));
            peers[id] = std::move(peer);
        } else if (type == "candidate" && peers.count(id) != 0) {
            peers[id]->AddCandidate(message.value("candidate", ""), message.value("mid", ""));
        } else if (type == "close") {
            // Erasing an unknown id does nothing.
            peers.erase(id);
        }
    }
    return 0;
}

// The receivers' process, and the routing of its answers to the hosts' connections.
class ReceiverProcess {
  public:
    ReceiverProcess() {
        int toChild[2];
        int fromChild[2];
        // Each end is opened with O_CLOEXEC so that exec closes it. In the child, dup2 gives fds 0
        // and 1 copies without that flag, and only those copies survive exec.
        if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe failed");
        }
        pid_ = fork();
        if (pid_ == 0) {
            dup2(toChild[0], STDIN_FILENO);
            dup2(fromChild[1], STDOUT_FILENO);
            // Runs this same executable again in receiver mode.
            execl("/proc/self/exe", "net_bench", "--receivers", static_cast<char*>(nullptr));
            // Reached only if exec failed. _exit ends the child without running the parent's
            // atexit handlers or flushing its stdio buffers.
            _exit(127);
        }
        // Closing the child's ends in the parent means the reader sees end of file once the child
        // exits, because no other write end is left open.
        close(toChild[0]);
        close(fromChild[1]);
        in_ = toChild[1];
        out_ = fromChild[0];
        writer_ = std::make_unique<LineWriter>(in_);
        // Started last, once out_ and the routing state are ready.
        reader_ = std::thread([this] { Read(); });
    }
    ~ReceiverProcess() {
        // Closing stdin ends the child's getline loop, so it returns.
        close(in_);  // the child ends at end of input
        // When the child exits, its stdout closes. read() then returns 0 and Read() returns, so
        // join is called only after that.
        waitpid(pid_, nullptr, 0);
        reader_.join();
        close(out_);
    }

    // Must be called before the connection can emit anything, because Route drops messages for ids
    // that are not in the map.
    void Attach(int id, sk::PeerConnection* connection) {
        std::lock_guard lock(mutex_);
        connections_[id] = connection;
    }
    // The id is removed under the lock first, so Route can no longer call into the connection. The
    // child is then told to drop its peer.
    void Detach(int id) {
        {
            std::lock_guard lock(mutex_);
            connections_.erase(id);
        }
        writer_->Write({{"peer", id}, {"type", "close"}});
    }
    // Writes go through the shared LineWriter, so this may be called from connection callbacks on
    // any thread.
    void Send(const Json& message) { writer_->Write(message); }

  private:
    void Read() {
        std::string pending;
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::read(out_, buffer, sizeof buffer);
            if (n <= 0)
                return;
            // Bytes after the last newline stay in `pending` until the rest of their line arrives.
            pending.append(buffer, static_cast<std::size_t>(n));
            for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
                // Lines that fail to parse are passed on as non-objects, and Route ignores them.
                Route(Json::parse(pending.substr(0, end), nullptr, false));
                pending.erase(0, end + 1);
            }
        }
    }
    void Route(const Json& message) {
        if (!message.is_object())
            return;
        // Held while the connection is called, so Detach cannot remove a connection during a call
        // into it.
        std::lock_guard lock(mutex_);
        const auto found = connections_.find(message.value("peer", -1));
        if (found == connections_.end())
            return;
        if (message.value("type", "") == "answer") {
            found->second->SetRemoteDescription(message.value("sdp", ""), "answer");
        } else {
            found->second->AddRemoteCandidate(message.value("candidate", ""),
                                              message.value("mid", ""));
        }
    }

    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::unique_ptr<LineWriter> writer_;
    std::thread reader_;
    std::map<int, sk::PeerConnection*> connections_;
    std::mutex mutex_;  // guards connections_
};

// N host connections, each answered by a receiver in the child process.
class Fanout {
  public:
    Fanout(ReceiverProcess& receivers, int count, int firstId) : receivers_(receivers) {
        for (int i = 0; i < count; ++i) {
            const int id = firstId + i;
            // Connections are loopback only, which matches the receivers on the same host.
            auto connection = std::make_unique<sk::PeerConnection>(
                sk::PeerConnection::Settings{.loopbackOnly = true});
            // Registered before Start, so the answer that comes back for the offer always finds
            // its connection.
            receivers_.Attach(id, connection.get());
            sk::PeerConnection::Callbacks callbacks;
            // The callbacks capture `this`. Fanout has a reference member and an atomic, so it
            // cannot be copied or moved, and the pointer stays valid.
            callbacks.onLocalDescription = [this, id](const std::string& sdp, const std::string&) {
                receivers_.Send({{"peer", id}, {"type", "offer"}, {"sdp", sdp}});
            };
            callbacks.onLocalCandidate = [this, id](const std::string& candidate,
                                                    const std::string& mid) {
                receivers_.Send(
                    {{"peer", id}, {"type", "candidate"}, {"candidate", candidate}, {"mid", mid}});
            };
            // WaitOpen compares the number of keyframe requests received with the number of
            // connections.
            callbacks.onKeyframeNeeded = [this] { ++opened_; };
            connection->Start(callbacks);
            ids_.push_back(id);
            connections_.push_back(std::move(connection));
        }
    }
    ~Fanout() {
        for (std::size_t i = 0; i < connections_.size(); ++i) {
            // Each connection is closed and then detached from routing. The unique_ptrs are
            // destroyed only after this loop, so Route never sees a destroyed connection.
            connections_[i]->Close();
            receivers_.Detach(ids_[i]);
        }
    }
    // True once every video track has opened.
    bool WaitOpen(std::chrono::seconds limit) {
        // Polled every 20 ms. Returns false as soon as the deadline passes with fewer requests
        // than connections.
        const auto deadline = Clock::now() + limit;
        while (opened_ < static_cast<int>(connections_.size())) {
            if (Clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }
    void Send(const Bytes& unit, std::uint32_t timestamp) {
        // All peers get the same buffer and timestamp, one SendVideo call each, on the calling
        // thread.
        for (auto& connection : connections_)
            connection->SendVideo(sk::VideoCodec::H264, unit.data(), unit.size(), timestamp);
    }

  private:
    ReceiverProcess& receivers_;
    std::vector<int> ids_;
    std::vector<std::unique_ptr<sk::PeerConnection>> connections_;
    std::atomic<int> opened_{0};
};

// CPU seconds spent while `send` is called kUnits times at 60 per second, then kDrain, minus
// what the same stretch costs idle.
template <typename Send>
double PacedCpu(Send send) {
    // Used twice on the same live connections: first with an empty body to measure background
    // cost, such as keepalives and the sleeping itself, then with `send`.
    auto paced = [](auto body) {
        const double start = CpuSeconds();
        auto next = Clock::now();
        for (int i = 0; i < kUnits; ++i) {
            body(i);
            next += kUnitInterval;
            // If a body overruns its slot, the next deadline is already past and the iteration
            // runs without sleeping, so the total number of slots stays kUnits.
            std::this_thread::sleep_until(next);
        }
        std::this_thread::sleep_for(kDrain);
        return CpuSeconds() - start;
    };
    const double idle = paced([](int) {});
    // The result can be slightly negative when the background cost differs between the two passes.
    return paced(send) - idle;
}

double ThreadCpuSeconds() {
    timespec now{};
    // Counts only the calling thread. That is enough for the memcpy reference, which does all its
    // work on this thread.
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The packetizing reference: appsrc ! rtph264pay ! fakesink, one pipeline per peer.
struct Payloader {
    struct Unref {
        // The pipeline is set to NULL before the last reference is dropped, which stops its
        // streaming thread.
        void operator()(GstElement* element) const {
            gst_element_set_state(element, GST_STATE_NULL);
            gst_object_unref(element);
        }
    };
    std::unique_ptr<GstElement, Unref> pipeline;
    GstElement* source = nullptr;

    Payloader() {
        // `is-live` and `do-timestamp` make appsrc stamp each buffer as it is pushed.
        // `aggregate-mode=zero-latency` and `mtu=1200` control how rtph264pay packs each unit into
        // RTP packets.
        pipeline.reset(gst_parse_launch(
            "appsrc name=src format=time is-live=true do-timestamp=true "
            "caps=video/x-h264,stream-format=byte-stream,alignment=au ! "
            "rtph264pay pt=96 mtu=1200 config-interval=-1 aggregate-mode=zero-latency ! "
            "fakesink sync=false",
            nullptr));
        source = gst_bin_get_by_name(GST_BIN(pipeline.get()), "src");
        // Started in the constructor, so the timed loop in Measure does not include pipeline
        // setup.
        gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
    }
    ~Payloader() {
        if (source != nullptr)
            gst_object_unref(source);
    }
    void Push(const Bytes& unit) {
        // Copies the unit into a new buffer. push_buffer takes ownership of it.
        GstBuffer* buffer = gst_buffer_new_memdup(unit.data(), unit.size());
        gst_app_src_push_buffer(GST_APP_SRC(source), buffer);
    }
    // Waits until everything pushed has gone through (bounded).
    void Finish() {
        // After end of stream, EOS reaches the bus only when all earlier buffers have passed
        // through fakesink. Waiting for it includes the whole backlog in the measurement.
        gst_app_src_end_of_stream(GST_APP_SRC(source));
        GstBus* bus = gst_element_get_bus(pipeline.get());
        // The wait is bounded at 10 s, and an error message also ends it.
        GstMessage* message = gst_bus_timed_pop_filtered(
            bus, 10 * GST_SECOND, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
        if (message != nullptr)
            gst_message_unref(message);
        gst_object_unref(bus);
    }
};

struct Row {
    int peers;
    // The memcpy and payloader fields use the same unit, microseconds per access unit per peer.
    double sendVideoUs;  // per access unit per peer
    double memcpyUs;
    double payloaderUs;
};

Row Measure(ReceiverProcess& receivers, int peers, int firstId, const Bytes& unit) {
    Row row{peers, 0, 0, 0};
    // For example, with 4 peers the factor is 1e6 / 240 ≈ 4167, so 0.012 CPU seconds becomes 50 µs
    // per unit per peer.
    const double perUnitPerPeer = 1e6 / (static_cast<double>(kUnits) * peers);
    {
        // Scoped so that all connections are closed and detached before the references run and add
        // their own load.
        Fanout fanout(receivers, peers, firstId);
        if (!fanout.WaitOpen(20s))
            throw std::runtime_error("the peers did not connect");
        std::uint32_t timestamp = 0;
        row.sendVideoUs = PacedCpu([&](int) {
                              fanout.Send(unit, timestamp);
                              timestamp += kTicksPerUnit;
                          }) *
                          perUnitPerPeer;
    }
    // For example, with 2 peers this is 60 * 20 * 2 = 2400 copies or payloaded units.
    const double referenceUnits = static_cast<double>(kUnits) * kReferenceRepeats * peers;
    {
        // Destination buffers are allocated before timing starts, so only the copying is measured.
        std::vector<Bytes> copies(static_cast<std::size_t>(peers), Bytes(unit.size()));
        const double start = ThreadCpuSeconds();
        for (int i = 0; i < kUnits * kReferenceRepeats; ++i) {
            for (Bytes& copy : copies)
                std::memcpy(copy.data(), unit.data(), unit.size());
            // An empty asm statement that takes the copies' address and clobbers memory, which
            // keeps the compiler from removing the copies as dead stores.
            asm volatile("" : : "r"(copies.data()) : "memory");  // keep the copies
        }
        row.memcpyUs = (ThreadCpuSeconds() - start) * 1e6 / referenceUnits;
    }
    {
        std::vector<std::unique_ptr<Payloader>> payloaders;
        for (int i = 0; i < peers; ++i)
            payloaders.push_back(std::make_unique<Payloader>());
        // Process CPU time is used here because rtph264pay runs on GStreamer streaming threads,
        // not on the calling thread.
        const double start = CpuSeconds();
        for (int i = 0; i < kUnits * kReferenceRepeats; ++i) {
            for (auto& payloader : payloaders)
                payloader->Push(unit);
        }
        for (auto& payloader : payloaders)
            payloader->Finish();
        row.payloaderUs = (CpuSeconds() - start) * 1e6 / referenceUnits;
    }
    return row;
}

}  // namespace

int main(int argc, char** argv) {
    // This is the child process started by ReceiverProcess.
    if (argc > 1 && std::strcmp(argv[1], "--receivers") == 0)
        return RunReceivers();

    // The figures go to the real standard output; the connections' log lines are dropped.
    std::FILE* figures = fdopen(dup(STDOUT_FILENO), "w");
    const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    // After this, anything written to fd 1 by this process is discarded. The child's stdout is
    // replaced by its pipe before exec.
    dup2(devNull, STDOUT_FILENO);
    gst_init(nullptr, nullptr);

    const Bytes unit = MakeAccessUnit();
    std::fprintf(figures,
                 "SendVideo fan-out: %zu-byte access units at 60 per second, %d per run; CPU "
                 "time of the sending process per access unit per peer (idle cost subtracted;\n"
                 "references unpaced in the same run)\n",
                 unit.size(), kUnits);
    std::fprintf(figures, "%6s %16s %12s %20s %12s %16s\n", "peers", "SendVideo us", "memcpy us",
                 "rtph264pay only us", "vs memcpy", "vs rtph264pay");
    try {
        ReceiverProcess receivers;
        // Ids keep increasing across runs, so a late line from an earlier run's peers cannot be
        // routed to a new connection with the same id.
        int nextId = 0;
        for (int peers : {1, 2, 4}) {
            const Row row = Measure(receivers, peers, nextId, unit);
            nextId += peers;
            std::fprintf(figures, "%6d %16.1f %12.2f %20.1f %11.0fx %15.1fx\n", row.peers,
                         row.sendVideoUs, row.memcpyUs, row.payloaderUs,
                         row.sendVideoUs / std::max(row.memcpyUs, 0.01),
                         row.sendVideoUs / std::max(row.payloaderUs, 0.01));
            // Flushed after each row, so the results appear while the later, larger runs are still
            // going.
            std::fflush(figures);
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "net_bench: %s\n", error.what());
        return 1;
    }
    return 0;
}
