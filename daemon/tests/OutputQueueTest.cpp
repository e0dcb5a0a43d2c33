// A connection's two output lanes: its own bytes pass another's packet that has not begun, never
// one that has, and an open packet still coming holds only what would interleave with it.

#include "../../framework/src/OutputQueue.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using Networking::OutputQueue;
using Networking::SharedBytes;

// Sends at most `most` bytes, as the kernel would take them: what left, in order.
std::string Send(OutputQueue& queue, std::size_t most = ~std::size_t(0))
{
    iovec parts[64];
    const int count = queue.gather(parts, 64);
    std::string sent;
    for (int i = 0; i < count && sent.size() < most; ++i)
        sent.append(static_cast<const char*>(parts[i].iov_base),
                    std::min(parts[i].iov_len, most - sent.size()));
    queue.consume(sent.size());
    return sent;
}

void Others(OutputQueue& queue, const std::string& bytes)
{
    queue.beginOthers();
    queue.copy(bytes.data(), bytes.size());
    queue.endOthers();
}

void Own(OutputQueue& queue, const std::string& bytes)
{
    queue.copy(bytes.data(), bytes.size());
}

SharedBytes Bytes(const std::string& text)
{
    std::shared_ptr<std::uint8_t> storage(new std::uint8_t[text.size()],
                                          std::default_delete<std::uint8_t[]>());
    std::memcpy(storage.get(), text.data(), text.size());
    return storage;
}

// Opens a packet of the second lane with `header`, the rest to come.
void Open(OutputQueue& queue, const std::string& header)
{
    queue.beginOthers();
    queue.copy(header.data(), header.size());
    queue.openPacket();
    queue.endOthers();
}

} // namespace

TEST(OutputQueue, OwnBytesPassWhatHasNotBegunAndNeverSplitAPacket)
{
    struct Case
    {
        const char* what;
        std::function<void(OutputQueue&)> steps;
        std::string expected; // every byte sent, in the order the peer reads them
    };
    const Case cases[] = {
        {"own before another's queued earlier",
         [](OutputQueue& q) {
             Others(q, "[others]");
             Own(q, "(own)");
         },
         "(own)[others]"},
        {"another's begun packet ends before the own bytes written meanwhile",
         [](OutputQueue& q) {
             Others(q, "[others1]");
             Others(q, "[others2]");
             EXPECT_EQ(Send(q, 3), "[ot");
             Own(q, "(own)");
         },
         "hers1](own)[others2]"},
        {"a packet still coming holds nothing until it begins",
         [](OutputQueue& q) {
             Open(q, "[head");
             Own(q, "(own1)");
             EXPECT_EQ(Send(q), "(own1)[head");
             Own(q, "(own2)");
             // Begun: the own bytes wait for the rest of it.
             EXPECT_EQ(Send(q), "");
             EXPECT_TRUE(q.openPacketBegun());
             EXPECT_FALSE(q.withdrawOpenPacket());
             q.extendPacket(Bytes("tail]"), 5);
             q.closePacket();
         },
         "tail](own2)"},
        {"another's packets written behind an open one follow it",
         [](OutputQueue& q) {
             Open(q, "[big");
             Others(q, "[small]");
             EXPECT_EQ(Send(q), "[big");
             q.extendPacket(Bytes("gest]"), 5);
             q.closePacket();
         },
         "gest][small]"},
        {"an open packet not begun is taken back whole",
         [](OutputQueue& q) {
             Others(q, "[before]");
             Open(q, "[taken back");
             Others(q, "[after]");
             Own(q, "(own)");
             EXPECT_TRUE(q.withdrawOpenPacket());
             EXPECT_FALSE(q.packetOpen());
         },
         "(own)[before][after]"},
    };
    for (const Case& c : cases) {
        OutputQueue queue;
        c.steps(queue);
        std::string sent;
        for (std::string piece; !(piece = Send(queue)).empty();)
            sent += piece;
        EXPECT_EQ(sent, c.expected) << c.what;
        EXPECT_EQ(queue.pending(), 0u) << c.what;
    }
}
