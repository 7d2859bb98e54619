#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "input/XusbReport.h"

// The records exchanged with the virtual-controller bus. The request codes, record layouts and
// error numbers are those of the ViGEmBus driver's device requests, so the client above the
// transport is the same whichever bus answers. Every record starts with its own size in bytes;
// all numbers are little-endian.
namespace sk::bus {

// Request codes (buffered device requests of device type 0x2A).
inline constexpr std::uint32_t kCheckVersion = 0x2AA00C;
inline constexpr std::uint32_t kPluginTarget = 0x2AA004;
inline constexpr std::uint32_t kUnplugTarget = 0x2AA008;
inline constexpr std::uint32_t kWaitDeviceReady = 0x2AA010;
inline constexpr std::uint32_t kSubmitReport = 0x2AA808;
inline constexpr std::uint32_t kGetUserIndex = 0x2AE81C;

// Record sizes, each the value of the record's own leading Size field.
inline constexpr std::uint32_t kCheckVersionSize = 8;
inline constexpr std::uint32_t kPluginTargetSize = 16;
inline constexpr std::uint32_t kUnplugTargetSize = 8;
inline constexpr std::uint32_t kWaitDeviceReadySize = 8;
inline constexpr std::uint32_t kSubmitReportSize = 20;
inline constexpr std::uint32_t kGetUserIndexSize = 12;

inline constexpr std::uint32_t kBusVersion = 1;
inline constexpr std::uint32_t kTargetTypeXbox360 = 0;
inline constexpr std::uint16_t kXbox360VendorId = 0x045E;
inline constexpr std::uint16_t kXbox360ProductId = 0x028E;

// Completion error numbers (the Windows error codes a driver request completes with).
inline constexpr std::uint32_t kErrorSuccess = 0;
inline constexpr std::uint32_t kErrorInvalidFunction = 1;  // unknown request code
inline constexpr std::uint32_t kErrorAccessDenied = 5;     // the serial belongs to another client
inline constexpr std::uint32_t kErrorInvalidData = 13;     // a reply that does not fit the request
inline constexpr std::uint32_t kErrorNotSupported = 50;    // another bus version or target type
inline constexpr std::uint32_t kErrorInvalidParameter = 87;  // malformed record
inline constexpr std::uint32_t kErrorTimeout = 121;          // the bus did not answer in time
inline constexpr std::uint32_t kErrorAlreadyExists = 183;    // the serial is taken
inline constexpr std::uint32_t kErrorNoUserIndex = 650;      // no player slot for the target
inline constexpr std::uint32_t kErrorDeviceNotConnected =
    1167;                                                 // the connection to the bus is gone
inline constexpr std::uint32_t kErrorNotFound = 1168;     // no target with that serial
inline constexpr std::uint32_t kErrorNoResources = 1450;  // the bus cannot create a controller

// The largest input record (the report) and output record (the user-index record).
inline constexpr std::size_t kMaxInputRecord = kSubmitReportSize;
inline constexpr std::size_t kMaxOutputRecord = kGetUserIndexSize;

// On a Unix socket (SOCK_SEQPACKET, one request per packet) a request is
//   u32 code, u32 output size, then the input record;
// and its reply is
//   u32 error number, then exactly the output size's bytes on success (nothing on failure).
// A client may send several requests before the first reply, as overlapped requests are issued
// on one handle of the driver: the bus answers each connection's requests in the order they
// came, so the n-th reply is the n-th request's. A client keeps at most kMaxRequestsInFlight
// requests unanswered, so that the bus always has room for the replies.
inline constexpr std::size_t kRequestHeaderSize = 8;
inline constexpr std::size_t kReplyHeaderSize = 4;
inline constexpr std::size_t kMaxRequestPacket = kRequestHeaderSize + kMaxInputRecord;
inline constexpr std::size_t kMaxReplyPacket = kReplyHeaderSize + kMaxOutputRecord;
inline constexpr std::size_t kMaxRequestsInFlight = 8;

// One request as read off the socket, before its record is checked.
struct RequestPacket {
    std::uint32_t code = 0;
    std::uint32_t outputSize = 0;
    std::array<std::uint8_t, kMaxInputRecord> input{};
    std::size_t inputSize = 0;
};

// Splits a received packet; nothing when it is shorter than the header or its record is longer
// than any request's.
std::optional<RequestPacket> ParseRequestPacket(std::span<const std::uint8_t> packet);

// Writes a request packet into `out` and returns its length (0 when it does not fit).
std::size_t EncodeRequestPacket(std::uint32_t code, std::span<const std::uint8_t> input,
                                std::uint32_t outputSize, std::span<std::uint8_t> out);

// The decoded records.
struct PluginRecord {
    std::uint32_t serial = 0;
    std::uint32_t targetType = 0;
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
};
struct ReportRecord {
    std::uint32_t serial = 0;
    XUSB_REPORT report;
};

// Record builders for the client; each returns the record's size.
std::size_t WriteCheckVersion(std::span<std::uint8_t, kMaxInputRecord> out);
std::size_t WritePlugin(const PluginRecord& record, std::span<std::uint8_t, kMaxInputRecord> out);
// For the requests that carry only a serial (unplug, wait ready).
std::size_t WriteSerialRecord(std::uint32_t serial, std::span<std::uint8_t, kMaxInputRecord> out);
std::size_t WriteReport(const ReportRecord& record, std::span<std::uint8_t, kMaxInputRecord> out);
std::size_t WriteUserIndex(std::uint32_t serial, std::uint32_t userIndex,
                           std::span<std::uint8_t, kMaxInputRecord> out);

// Record readers for the bus; each checks the length and the leading Size field.
std::optional<std::uint32_t> ReadCheckVersion(std::span<const std::uint8_t> record);
std::optional<PluginRecord> ReadPlugin(std::span<const std::uint8_t> record);
std::optional<std::uint32_t> ReadSerialRecord(std::span<const std::uint8_t> record);
std::optional<ReportRecord> ReadReport(std::span<const std::uint8_t> record);
// The serial and user index of a user-index record.
std::optional<std::pair<std::uint32_t, std::uint32_t>> ReadUserIndex(
    std::span<const std::uint8_t> record);

// Little-endian helpers shared by both sides.
std::uint32_t ReadU32(const std::uint8_t* p);
void WriteU32(std::uint8_t* p, std::uint32_t value);

}  // namespace sk::bus
