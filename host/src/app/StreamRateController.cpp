#include "app/StreamRateController.h"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "app/Peer.h"

namespace sk {
namespace {

// The encoder gets 90 % of the path's estimate less the audio (128 kbit/s of Opus and its
// packet overhead): retransmissions and the estimate's own error need the rest.
constexpr double kVideoShare = 0.9;
constexpr uint32_t kAudioKbps = 140;
// Sizes the stream may take, as fractions of the full size.
struct Scale {
    uint32_t num;
    uint32_t den;
};
constexpr std::array<Scale, 4> kLadder = {{{1, 1}, {3, 4}, {1, 2}, {1, 3}}};
// Bits per pixel and frame below which a size is too large for the rate, and above which the
// next larger size is worth taking. H.264 with fast settings on moving game content looks
// acceptable from about 0.04; the gap to 0.06 is the hysteresis.
constexpr double kDownBitsPerPixel = 0.04;
constexpr double kUpBitsPerPixel = 0.06;
// A size stays at least 2 s; going up needs the rate to allow it for 4 s in a row. Every size
// change costs a keyframe, so it must be rare.
constexpr int64_t kMinSizeHoldMs = 2000;
constexpr int64_t kUpHoldMs = 4000;
// A line in the log when the rate moved this much since the last line, at most once a second.
constexpr double kLogRateChange = 0.05;
constexpr int64_t kLogIntervalMs = 1000;

uint32_t Even(uint32_t value) {
    return std::max<uint32_t>(2, value & ~1u);
}

double NeedKbps(uint32_t width, uint32_t height, uint32_t fps, double bitsPerPixel) {
    return static_cast<double>(width) * height * fps * bitsPerPixel / 1000;
}

}  // namespace

StreamRateController::StreamRateController(Limits limits) : limits_(limits) {
    settings_.kbps = std::clamp(limits.startKbps, limits.minKbps, limits.ceilingKbps);
    settings_.maxFps = limits.fps;
}

uint32_t StreamRateController::RateFor(const std::vector<PlayerBandwidth>& players,
                                       std::string* limitedBy, uint32_t* limitedByKbps) const {
    const PlayerBandwidth* weakest = nullptr;
    const PlayerBandwidth* secondWeakest = nullptr;
    for (const PlayerBandwidth& player : players) {
        if (weakest == nullptr || player.kbps < weakest->kbps) {
            secondWeakest = weakest;
            weakest = &player;
        } else if (secondWeakest == nullptr || player.kbps < secondWeakest->kbps) {
            secondWeakest = &player;
        }
    }
    uint32_t pathKbps = weakest->kbps;
    *limitedBy = weakest->clientId;
    *limitedByKbps = weakest->kbps;
    // A weak player does not drag the others below the floor.
    if (secondWeakest != nullptr && pathKbps < kWeakPlayerFloorKbps) {
        pathKbps = std::min(kWeakPlayerFloorKbps, secondWeakest->kbps);
        if (pathKbps == secondWeakest->kbps) {
            *limitedBy = secondWeakest->clientId;
            *limitedByKbps = secondWeakest->kbps;
        }
    }
    const double video = pathKbps * kVideoShare - kAudioKbps;
    return static_cast<uint32_t>(std::clamp<double>(video, limits_.minKbps, limits_.ceilingKbps));
}

void StreamRateController::ChooseSize(int64_t nowMs, uint32_t fullWidth, uint32_t fullHeight) {
    fullWidth_ = fullWidth;
    fullHeight_ = fullHeight;
    const auto sizeAt = [&](size_t rung) {
        const Scale scale = kLadder[rung];
        return std::array<uint32_t, 2>{Even(fullWidth * scale.num / scale.den),
                                       Even(fullHeight * scale.num / scale.den)};
    };
    const double rate = settings_.kbps;
    const bool mayChange = lastSizeChangeMs_ < 0 || nowMs - lastSizeChangeMs_ >= kMinSizeHoldMs;
    if (mayChange) {
        const size_t before = rung_;
        while (rung_ + 1 < kLadder.size()) {
            const auto size = sizeAt(rung_);
            if (rate >= NeedKbps(size[0], size[1], limits_.fps, kDownBitsPerPixel)) {
                break;
            }
            ++rung_;
        }
        if (rung_ != before) {
            lastSizeChangeMs_ = nowMs;
            upSinceMs_ = -1;
        }
    }
    if (rung_ > 0) {
        const auto larger = sizeAt(rung_ - 1);
        if (rate >= NeedKbps(larger[0], larger[1], limits_.fps, kUpBitsPerPixel)) {
            if (upSinceMs_ < 0) {
                upSinceMs_ = nowMs;
            }
            if (nowMs - upSinceMs_ >= kUpHoldMs &&
                (lastSizeChangeMs_ < 0 || nowMs - lastSizeChangeMs_ >= kMinSizeHoldMs)) {
                --rung_;
                lastSizeChangeMs_ = nowMs;
                upSinceMs_ = -1;
            }
        } else {
            upSinceMs_ = -1;
        }
    }
    const auto size = sizeAt(rung_);
    settings_.width = size[0];
    settings_.height = size[1];
    // Even the smallest size is too large: fewer frames, each with enough bits.
    const bool starved = rung_ + 1 == kLadder.size() &&
                         rate < NeedKbps(size[0], size[1], limits_.fps, kDownBitsPerPixel);
    settings_.maxFps = starved ? limits_.fps / 2 : limits_.fps;
}

const StreamSettings& StreamRateController::Update(int64_t nowMs,
                                                   const std::vector<PlayerBandwidth>& players,
                                                   uint32_t fullWidth, uint32_t fullHeight) {
    if (!players.empty()) {
        settings_.kbps = RateFor(players, &settings_.limitedBy, &settings_.limitedByKbps);
    } else {
        settings_.limitedBy.clear();
        settings_.limitedByKbps = 0;
    }
    if (fullWidth >= 2 && fullHeight >= 2) {
        ChooseSize(nowMs, fullWidth, fullHeight);
    }
    return settings_;
}

std::optional<std::string> StreamRateController::TakeLogLine(int64_t nowMs) {
    if (settings_.width == 0 || (lastLogMs_ >= 0 && nowMs - lastLogMs_ < kLogIntervalMs)) {
        return std::nullopt;
    }
    const bool sizeChanged = settings_.width != loggedWidth_ || settings_.height != loggedHeight_ ||
                             settings_.maxFps != loggedFps_;
    const bool rateChanged =
        loggedKbps_ == 0 ||
        std::abs(static_cast<double>(settings_.kbps) - loggedKbps_) > kLogRateChange * loggedKbps_;
    if (!sizeChanged && !rateChanged) {
        return std::nullopt;
    }
    lastLogMs_ = nowMs;
    loggedKbps_ = settings_.kbps;
    loggedWidth_ = settings_.width;
    loggedHeight_ = settings_.height;
    loggedFps_ = settings_.maxFps;
    std::string line = "RateControl: " + std::to_string(settings_.kbps) + " kbit/s, " +
                       std::to_string(settings_.width) + "x" + std::to_string(settings_.height) +
                       " at " + std::to_string(settings_.maxFps) + " fps";
    if (!settings_.limitedBy.empty()) {
        line += " (path of " + ShortId(settings_.limitedBy) + ": " +
                std::to_string(settings_.limitedByKbps) + " kbit/s)";
    }
    return line;
}

}  // namespace sk
