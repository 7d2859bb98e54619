/*
 * Writes and reads fixed-size little-endian records: each record opens with its own total size as
 * a 32-bit field, followed by fields at fixed byte offsets. A request packet frames one record
 * behind a code and an output size. The Write functions fill a buffer of kMaxInputRecord bytes and
 * return the record's length; the Read functions accept a record only when both its span length
 * and its size field match the expected size, and return nullopt otherwise. Each Read mirrors the
 * Write of the same record, offset for offset.
 */
#include "input/BusProtocol.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace sk::bus {
namespace {

std::uint16_t ReadU16(const std::uint8_t* p) {
    // Little-endian: the bytes 0x34, 0x12 read as 0x1234.
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

void WriteU16(std::uint8_t* p, std::uint16_t value) {
    p[0] = static_cast<std::uint8_t>(value & 0xFF);
    p[1] = static_cast<std::uint8_t>(value >> 8);
}

// A record is well formed when it has exactly its size and says so in its first field.
bool HasSize(std::span<const std::uint8_t> record, std::uint32_t size) {
    // Both checks are needed: a span of the right length with a wrong size field is rejected, and
    // so is one whose size field matches but whose length does not.
    return record.size() == size && ReadU32(record.data()) == size;
}

}  // namespace

// Reads byte by byte, so it needs no alignment and gives the same result on any host byte order.
std::uint32_t ReadU32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

void WriteU32(std::uint8_t* p, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<std::uint8_t>((value >> (8 * i)) & 0xFF);
    }
}

std::optional<RequestPacket> ParseRequestPacket(std::span<const std::uint8_t> packet) {
    // Packets shorter than the header or longer than the maximum are rejected, which also keeps
    // the copy below within request.input.
    if (packet.size() < kRequestHeaderSize || packet.size() > kMaxRequestPacket) {
        return std::nullopt;
    }
    RequestPacket request;
    request.code = ReadU32(packet.data());
    request.outputSize = ReadU32(packet.data() + 4);
    // Everything after the code and output size is the input record; it may be empty.
    request.inputSize = packet.size() - kRequestHeaderSize;
    std::copy(packet.begin() + kRequestHeaderSize, packet.end(), request.input.begin());
    return request;
}

std::size_t EncodeRequestPacket(std::uint32_t code, std::span<const std::uint8_t> input,
                                std::uint32_t outputSize, std::span<std::uint8_t> out) {
    const std::size_t length = kRequestHeaderSize + input.size();
    // Returns 0, writing nothing, when the input exceeds one record or the output span cannot hold
    // header plus input.
    if (input.size() > kMaxInputRecord || out.size() < length) {
        return 0;
    }
    WriteU32(out.data(), code);
    WriteU32(out.data() + 4, outputSize);
    std::copy(input.begin(), input.end(), out.begin() + kRequestHeaderSize);
    return length;
}

std::size_t WriteCheckVersion(std::span<std::uint8_t, kMaxInputRecord> out) {
    WriteU32(out.data(), kCheckVersionSize);
    WriteU32(out.data() + 4, kBusVersion);
    return kCheckVersionSize;
}

// Layout: size at 0, serial at 4, target type at 8, vendor id at 12, product id at 14.
std::size_t WritePlugin(const PluginRecord& record, std::span<std::uint8_t, kMaxInputRecord> out) {
    WriteU32(out.data(), kPluginTargetSize);
    WriteU32(out.data() + 4, record.serial);
    WriteU32(out.data() + 8, record.targetType);
    WriteU16(out.data() + 12, record.vendorId);
    WriteU16(out.data() + 14, record.productId);
    return kPluginTargetSize;
}

std::size_t WriteSerialRecord(std::uint32_t serial, std::span<std::uint8_t, kMaxInputRecord> out) {
    // Unplug and wait-ready records share one layout of size and serial, so one writer and one
    // reader serve both; the assertion stops the sizes from drifting apart.
    static_assert(kUnplugTargetSize == kWaitDeviceReadySize);
    WriteU32(out.data(), kUnplugTargetSize);
    WriteU32(out.data() + 4, serial);
    return kUnplugTargetSize;
}

// Layout: size at 0, serial at 4, buttons at 8, triggers at 10 and 11, then the four thumb axes as
// 16-bit values from 12 to 19.
std::size_t WriteReport(const ReportRecord& record, std::span<std::uint8_t, kMaxInputRecord> out) {
    std::uint8_t* p = out.data();
    WriteU32(p, kSubmitReportSize);
    WriteU32(p + 4, record.serial);
    WriteU16(p + 8, record.report.wButtons);
    p[10] = record.report.bLeftTrigger;
    p[11] = record.report.bRightTrigger;
    // Signed axes are written as their two's-complement bits; for example, -1 goes out as 0xFFFF,
    // and ReadReport casts it back to -1.
    WriteU16(p + 12, static_cast<std::uint16_t>(record.report.sThumbLX));
    WriteU16(p + 14, static_cast<std::uint16_t>(record.report.sThumbLY));
    WriteU16(p + 16, static_cast<std::uint16_t>(record.report.sThumbRX));
    WriteU16(p + 18, static_cast<std::uint16_t>(record.report.sThumbRY));
    return kSubmitReportSize;
}

std::size_t WriteUserIndex(std::uint32_t serial, std::uint32_t userIndex,
                           std::span<std::uint8_t, kMaxInputRecord> out) {
    // Layout: size at 0, serial at 4, user index at 8.
    WriteU32(out.data(), kGetUserIndexSize);
    WriteU32(out.data() + 4, serial);
    WriteU32(out.data() + 8, userIndex);
    return kGetUserIndexSize;
}

std::optional<std::uint32_t> ReadCheckVersion(std::span<const std::uint8_t> record) {
    if (!HasSize(record, kCheckVersionSize)) {
        return std::nullopt;
    }
    return ReadU32(record.data() + 4);
}

std::optional<PluginRecord> ReadPlugin(std::span<const std::uint8_t> record) {
    if (!HasSize(record, kPluginTargetSize)) {
        return std::nullopt;
    }
    PluginRecord plugin;
    plugin.serial = ReadU32(record.data() + 4);
    plugin.targetType = ReadU32(record.data() + 8);
    plugin.vendorId = ReadU16(record.data() + 12);
    plugin.productId = ReadU16(record.data() + 14);
    return plugin;
}

// Checked against the unplug size, which the assertion in WriteSerialRecord ties to the wait-ready
// size.
std::optional<std::uint32_t> ReadSerialRecord(std::span<const std::uint8_t> record) {
    if (!HasSize(record, kUnplugTargetSize)) {
        return std::nullopt;
    }
    return ReadU32(record.data() + 4);
}

std::optional<ReportRecord> ReadReport(std::span<const std::uint8_t> record) {
    if (!HasSize(record, kSubmitReportSize)) {
        return std::nullopt;
    }
    const std::uint8_t* p = record.data();
    ReportRecord report;
    report.serial = ReadU32(p + 4);
    report.report.wButtons = ReadU16(p + 8);
    report.report.bLeftTrigger = p[10];
    report.report.bRightTrigger = p[11];
    // Casting back to int16 restores negative axis values from their 16-bit patterns.
    report.report.sThumbLX = static_cast<std::int16_t>(ReadU16(p + 12));
    report.report.sThumbLY = static_cast<std::int16_t>(ReadU16(p + 14));
    report.report.sThumbRX = static_cast<std::int16_t>(ReadU16(p + 16));
    report.report.sThumbRY = static_cast<std::int16_t>(ReadU16(p + 18));
    return report;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> ReadUserIndex(
    std::span<const std::uint8_t> record) {
    if (!HasSize(record, kGetUserIndexSize)) {
        return std::nullopt;
    }
    // The pair is (serial, user index), in record order.
    return std::make_pair(ReadU32(record.data() + 4), ReadU32(record.data() + 8));
}

}  // namespace sk::bus
