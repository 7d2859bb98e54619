// The per-message path (decode, map, hub, socket request to the bus) allocates nothing once a
// peer's first message has been logged. Counts the allocations of the sending thread only.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <new>
#include <thread>

#include "InputTestBus.h"
#include "bus/BusService.h"
#include "bus/linux/BusServer.h"
#include "input/InputHandler.h"
#include "input/ViGEmHub.h"
#include "input/linux/SocketBusTransport.h"
#include "support/TempDir.h"

// Replacing the global allocator would fight the sanitizers' own.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
namespace {
thread_local bool t_counting = false;
thread_local std::size_t t_allocations = 0;
}  // namespace

// GCC sees library code's inlined deletes meet our free() and cannot tell that this operator
// new is the one that allocated.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
    if (t_counting) {
        ++t_allocations;
    }
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
#define SK_COUNTS_ALLOCATIONS 1
#endif

namespace sk {
namespace {

TEST(InputAllocation, MessagePathAllocatesNothingAfterTheFirstMessage) {
#ifndef SK_COUNTS_ALLOCATIONS
    GTEST_SKIP() << "allocation counting is off in sanitizer builds";
#else
    test::TempDir dir;
    const std::string path = (dir.path() / "bus.sock").string();
    test::MemoryPadBackend backend;
    bus::BusService service(backend);
    bus::BusServer server(service);
    ASSERT_TRUE(server.Listen(path));
    std::thread serverThread([&] { server.Run(); });
    {
        ViGEmHub hub(std::make_shared<SocketBusTransport>(path));
        ASSERT_TRUE(hub.Connect());
        ASSERT_TRUE(hub.Plug(1));
        PeerInput peer;
        peer.seat = 1;
        std::array<std::uint8_t, 16> bytes{};
        InputMessage message;
        message.magic = kInputMagic;
        message.version = kInputVersion;
        EncodeInput(message, bytes.data());
        HandleInputMessage(peer, hub, bytes.data(), bytes.size());  // logs: may allocate
        t_allocations = 0;
        t_counting = true;
        for (std::uint16_t sequence = 1; sequence <= 1000; ++sequence) {
            message.sequence = sequence;
            message.buttons = sequence & 0x7FFF;
            EncodeInput(message, bytes.data());
            HandleInputMessage(peer, hub, bytes.data(), bytes.size());
            hub.Release(1);
        }
        t_counting = false;
        EXPECT_EQ(t_allocations, 0u);
        EXPECT_EQ(peer.acceptedMessages.load(), 1001u);
    }
    server.Stop();
    serverThread.join();
    EXPECT_EQ(backend.events("report").size(), 2001u);
#endif
}

}  // namespace
}  // namespace sk
