#include "qnd/UniqueFd.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <utility>

using qnd::UniqueFd;

namespace {

// A pipe whose write end is handed out: the read end tells whether every copy of the write
// end is closed (end of stream at once) or one is still open (nothing to read yet), without
// guessing from descriptor numbers that another thread may reuse.
class Pipe
{
public:
    Pipe()
    {
        int fds[2] = {-1, -1};
        if (::pipe2(fds, O_CLOEXEC) == 0) {
            mRead.reset(fds[0]);
            mWrite = fds[1];
        }
    }
    int writeEnd() const { return mWrite; }
    bool writerClosed() const
    {
        pollfd ready{mRead.get(), POLLIN, 0};
        return ::poll(&ready, 1, 0) == 1 && (ready.revents & POLLHUP) != 0;
    }

private:
    UniqueFd mRead;
    int mWrite = -1;
};

} // namespace

TEST(UniqueFd, ClosesWhatItOwnsExactlyOnce)
{
    Pipe first;
    Pipe second;
    ASSERT_GE(first.writeEnd(), 0);
    ASSERT_GE(second.writeEnd(), 0);

    {
        UniqueFd owner(first.writeEnd());
        UniqueFd other(second.writeEnd());
        EXPECT_TRUE(owner);
        owner = std::move(other); // the first is closed, the second changes hands
        EXPECT_TRUE(first.writerClosed());
        EXPECT_FALSE(second.writerClosed());
        EXPECT_FALSE(other);
        EXPECT_EQ(owner.get(), second.writeEnd());

        UniqueFd moved(std::move(owner));
        EXPECT_FALSE(owner);
        EXPECT_FALSE(second.writerClosed());
    }
    EXPECT_TRUE(second.writerClosed()); // closed when its last owner went

    Pipe kept;
    const int released = UniqueFd(kept.writeEnd()).release();
    EXPECT_EQ(released, kept.writeEnd());
    EXPECT_FALSE(kept.writerClosed()); // given up, not closed
    UniqueFd(released).reset();
    EXPECT_TRUE(kept.writerClosed());
}
