// The device's files under USB faults, through qndd and its plug-in process: a lost answer or
// a write that times out, wherever it falls in an upload or a listing, leaves the instrument
// either with the new file and its record (answered 0) or with the old file and list, byte
// for byte (any other answer).

#include "Kl450ServiceFixture.h"

namespace Kl450Test {
namespace {

// The answers that say the old file or list could not be put back.
constexpr int kFileMayBeDamaged = 4003;
constexpr int kFileListMayBeDamaged = 4004;

class Kl450Faults : public Kl450Service
{
protected:
    // The file and list as the device keeps them now.
    struct Stored
    {
        std::optional<Bytes> sound;
        std::optional<Bytes> list;
    };
    Stored stored() { return {fetch({"get-file", "StartSound.wav"}), fetch({"get-file", "Versions.dat"})}; }
    void putBack(const Stored& state)
    {
        act(mPath, {"put-file", "StartSound.wav"}, *state.sound);
        act(mPath, {"put-file", "Versions.dat"}, *state.list);
    }
    void fault(const std::vector<std::string>& words)
    {
        std::vector<std::string> args{"fault", mPath};
        args.insert(args.end(), words.begin(), words.end());
        auto [code, output] = usbsim(args);
        ASSERT_EQ(code, 0) << output;
    }
    void clearFaults()
    {
        auto [code, output] = usbsim({"clear-faults", mPath});
        ASSERT_EQ(code, 0) << output;
    }
    static bool Lists(const Bytes& list, const std::string& fileID)
    {
        return std::search(list.begin(), list.end(), fileID.begin(), fileID.end()) != list.end();
    }
};

// The faults of the field, each at every place in an upload: an answer lost (the device did
// what it was asked, the computer does not know), a command that never arrived.
struct FaultKind
{
    const char* name;
    std::vector<std::string> words;
};

const FaultKind kUploadFaults[] = {
    {"ReadStall", {"stall", "on=read", "endpoint=0x81", "count=5"}},
    {"WriteTimeOut", {"timeout", "on=write", "endpoint=0x02", "count=1"}},
    {"ReadIoError", {"status", "on=read", "endpoint=0x81", "status=io", "count=2"}},
};

void PrintTo(const FaultKind& kind, std::ostream* out)
{
    *out << kind.name;
}

class Kl450UploadFaults : public Kl450Faults, public ::testing::WithParamInterface<FaultKind>
{
};

TEST_P(Kl450UploadFaults, AnUploadHitAnywhereEndsNewAndListedOrOldAndListedAsBefore)
{
    const FaultKind& kind = GetParam();
    ASSERT_NO_FATAL_FAILURE(startWithDevice(std::string("FAULT-") + kind.name));
    const Bytes oldSound = Pattern(70000, 5);
    const Answer first = ask("Upload", {{"FileType", "StartSound"}, {"FileID", "OLD-SOUND"}}, &oldSound);
    ASSERT_EQ(first.code, 0) << first.message;
    const Stored before = stored();
    ASSERT_TRUE(before.sound && before.list);
    ASSERT_EQ(*before.sound, oldSound);
    ASSERT_TRUE(Lists(*before.list, "OLD-SOUND"));

    const Bytes newSound = Pattern(50000, 9);
    // An upload takes fewer exchanges: the last positions hit nothing, and the upload goes
    // through whole.
    constexpr int kPositions = 40;
    int taken = 0;
    int refused = 0;
    for (int skip = 0; skip < kPositions; ++skip) {
        SCOPED_TRACE("after " + std::to_string(skip) + " transfers");
        ASSERT_NO_FATAL_FAILURE(putBack(before));
        std::vector<std::string> words = kind.words;
        words.push_back("skip=" + std::to_string(skip));
        ASSERT_NO_FATAL_FAILURE(fault(words));
        const Answer answer = ask("Upload", {{"FileType", "StartSound"}, {"FileID", "NEW-SOUND"}}, &newSound);
        ASSERT_NO_FATAL_FAILURE(clearFaults());
        ASSERT_TRUE(answer.received);
        const Stored after = stored();
        ASSERT_TRUE(after.sound && after.list) << "the file or the list is gone";
        if (answer.code == 0) {
            ++taken;
            EXPECT_EQ(*after.sound, newSound);
            EXPECT_TRUE(Lists(*after.list, "NEW-SOUND"));
            EXPECT_FALSE(Lists(*after.list, "OLD-SOUND"));
        } else {
            ++refused;
            EXPECT_NE(answer.code, kFileMayBeDamaged) << answer.message;
            EXPECT_NE(answer.code, kFileListMayBeDamaged) << answer.message;
            EXPECT_EQ(after.sound->size(), oldSound.size()) << answer.code << " " << answer.message;
            EXPECT_EQ(*after.sound, oldSound);
            EXPECT_EQ(*after.list, *before.list);
        }
    }
    std::cout << kind.name << ": " << taken << " uploads whole and listed, " << refused
              << " refused with the old file and list\n";
}

INSTANTIATE_TEST_SUITE_P(Faults, Kl450UploadFaults, ::testing::ValuesIn(kUploadFaults),
                         [](const ::testing::TestParamInfo<FaultKind>& info) { return info.param.name; });

TEST_F(Kl450Faults, TheFirstListingAfterAnUploadKeepsItsRecordUnderLostAnswers)
{
    ASSERT_NO_FATAL_FAILURE(startWithDevice("FAULT-LIST"));
    const Bytes sound = Pattern(30000, 3);
    const Answer uploaded = ask("Upload", {{"FileType", "StartSound"}, {"FileID", "KEPT-SOUND"}}, &sound);
    ASSERT_EQ(uploaded.code, 0) << uploaded.message;
    const Stored before = stored();
    ASSERT_TRUE(before.sound && before.list);
    ASSERT_TRUE(Lists(*before.list, "KEPT-SOUND"));

    // The upload's list holds its record alone: the first listing adds the device's own
    // components and writes the list back, and a lost answer may fall anywhere in that.
    constexpr int kPositions = 24;
    for (int skip = 0; skip < kPositions; ++skip) {
        SCOPED_TRACE("two lost answers after " + std::to_string(skip));
        ASSERT_NO_FATAL_FAILURE(putBack(before));
        ASSERT_NO_FATAL_FAILURE(
            fault({"stall", "on=read", "endpoint=0x81", "count=2", "skip=" + std::to_string(skip)}));
        const Answer listed = ask("GetFiles");
        ASSERT_NO_FATAL_FAILURE(clearFaults());
        ASSERT_TRUE(listed.received);
        const std::optional<Bytes> list = fetch({"get-file", "Versions.dat"});
        ASSERT_TRUE(list) << "the list is gone (answered " << listed.code << ")";
        EXPECT_TRUE(Lists(*list, "KEPT-SOUND")) << "answered " << listed.code << " " << listed.message;
        if (listed.code == 0)
            EXPECT_TRUE(Lists(listed.data, "KEPT-SOUND"));
        else
            EXPECT_NE(listed.code, kFileListMayBeDamaged) << listed.message;
    }
}

} // namespace
} // namespace Kl450Test
