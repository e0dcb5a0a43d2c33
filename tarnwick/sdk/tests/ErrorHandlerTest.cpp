// Result numbers, the last error and the error callbacks.

#include "../src/InterfaceCall.h"
#include "InterfaceFixture.h"

#include <stdexcept>
#include <utility>
#include <vector>

namespace tarnwick_test {
namespace {

using Orvesta::DeviceDriver::Tarnwick::TarnwickException;
using namespace Orvesta::DeviceDriver::Tarnwick::SDK;

// Walks every row's inclusive range, expecting each number to map to that row's result; for
// example the row {0x1043, 0x1045} checks three numbers, each expecting 15.
TEST(ResultTables, EveryExceptionNumberMapsToItsResult)
{
    // Ranges of exception numbers with their result, as the table gives them.
    const std::vector<std::pair<std::pair<std::int64_t, std::int64_t>, TW_ResultType>> rows = {
        {{0, 0}, 0},
        {{0x1001, 0x1001}, 2},
        {{0x1002, 0x1003}, 1},
        {{0x1004, 0x1007}, 3},
        {{0x1008, 0x1008}, 15},
        {{0x1009, 0x100A}, 1},
        {{0x1042, 0x1042}, 3},
        {{0x1043, 0x1045}, 15},
        {{0x1081, 0x1088}, 4},
        {{0x10A0, 0x10A7}, 15},
        {{0x1101, 0x1103}, 4},
        {{0x1104, 0x1105}, 13},
        {{0x1106, 0x1106}, 4},
        {{0x1181, 0x1183}, 4},
        {{0x1184, 0x1185}, 15},
        {{0x1186, 0x1187}, 4},
        {{0x1201, 0x1201}, 4},
        {{0x1202, 0x1202}, 13},
        {{0x1203, 0x1203}, 4},
        {{0x1401, 0x1401}, 15},
        {{0x3005, 0x3005}, 13},
        {{0x3081, 0x3081}, 2},
        {{0x3082, 0x3083}, 13},
        {{0x3101, 0x3101}, 1},
        {{0x10001, 0x10002}, 13},
        {{0x10003, 0x10006}, 15},
    };
    // Counts each number checked, so that after the loops it holds how many exception numbers the
    // rows cover in total.
    std::size_t keys = 0;
    for (const auto& [range, expected] : rows)
        for (std::int64_t number = range.first; number <= range.second; ++number, ++keys)
            EXPECT_EQ(ErrorHandler::ExceptionNumberToErrorType(number), expected) << std::hex << number;
    // Comparing the table's size with that count shows the table holds no entry beyond those the
    // rows cover.
    EXPECT_EQ(TarnwickErrorCodesHolder::smErrorCodes.size(), keys);
    // Each of these sits just outside a row (0x1000 below 0x1001, 0x100B above 0x100A, 0x3080
    // below 0x3081, 0x10007 above 0x10006) or is negative or one, and falls through to the default
    // result 16.
    for (const std::int64_t other : {-1LL, 1LL, 0x1000LL, 0x100BLL, 0x2009LL, 0x3080LL, 0x10007LL})
        EXPECT_EQ(ErrorHandler::ExceptionNumberToErrorType(other), 16) << other;
}

TEST(ResultTables, EveryStatusWordMapsToItsResult)
{
    // The loop is inclusive, so it checks 257 words, and every word without a case below expects
    // the default 16.
    for (unsigned word = 0x3300; word <= 0x3400; ++word) {
        TW_ResultType expected = 16;
        // Each range adds the word's offset within it to a base; for example 0x3305 gives 21 + 3 =
        // 24 and 0x3319 gives 44 + 2 = 46.
        if (word == 0x3301)
            expected = 0;
        else if (word >= 0x3302 && word <= 0x330A)
            expected = 21 + static_cast<int>(word - 0x3302);
        else if (word == 0x330B)
            expected = 34;
        else if (word >= 0x3310 && word <= 0x3313)
            expected = 30 + static_cast<int>(word - 0x3310);
        else if (word >= 0x3314 && word <= 0x3316)
            expected = 35 + static_cast<int>(word - 0x3314);
        else if (word >= 0x3317 && word <= 0x3322)
            expected = 44 + static_cast<int>(word - 0x3317);
        else if (word == 0x3323)
            expected = 5;
        else if (word == 0x3324)
            expected = 56;
        else if (word == 0x3325)
            expected = 57;
        else if (word == 0x33FF)
            expected = 3;
        EXPECT_EQ(getResult(static_cast<std::uint16_t>(word)), expected) << std::hex << word;
    }
    EXPECT_EQ(getResult(0x3327), 16); // success only to the core
    // Zero lies below the looped range and still answers the default.
    EXPECT_EQ(getResult(0x0000), 16);
}

// Four parallel vectors, one element per callback call, so index i in each describes the same
// call.
struct Received
{
    std::vector<std::string> functions;
    std::vector<TW_ResultType> results;
    std::vector<std::string> texts;
    std::vector<void*> users;
};
// Global because the callbacks are plain function pointers with no capture; the fixture resets it
// before each test.
Received gReceived;

// Receives only the exception's message, without the "Exception in ..." prefix that the last-error
// text carries.
void Record(const char* function, TW_ResultType result, const char* text, void* user)
{
    gReceived.functions.push_back(function);
    gReceived.results.push_back(result);
    gReceived.texts.push_back(text);
    gReceived.users.push_back(user);
}

// Throws from inside the callback, so a test can show that the failing call still returns its own
// result.
void Raise(const char*, TW_ResultType, const char*, void*)
{
    throw std::runtime_error("from a callback");
}

// A callback that itself makes a successful call, which clears the last error.
void CallsTheInterface(const char*, TW_ResultType, const char*, void*)
{
    char buffer[64];
    TW_GetOptionEx("SDKVersionBuild", buffer, sizeof(buffer));
}

// Empties the registry from inside a callback, while the registry is delivering that very error.
void RemovesEveryCallback(const char*, TW_ResultType, const char*, void*)
{
    TW_RemoveErrorHandler(nullptr);
}

// Resets the received calls after the base setup, so counts in each test start at zero.
class ErrorHandlerTest : public InterfaceTest
{
protected:
    void SetUp() override
    {
        InterfaceTest::SetUp();
        gReceived = Received();
    }
};

TEST_F(ErrorHandlerTest, ANullKeyIsRecordedWithItsTextsAndReachesTheCallback)
{
    EXPECT_EQ(Option("LastError"), "0");
    EXPECT_EQ(LastErrorText(), "");
    EXPECT_EQ(Option("LastErrorNumber"), "0");

    int user = 0;
    ASSERT_EQ(TW_AddErrorHandler(&Record, &user), 0);
    // The null key raises exception number 12293, which is 0x3005; the table maps it to 13.
    EXPECT_EQ(TW_SetOption(nullptr, "x"), 13);
    EXPECT_EQ(Option("LastError"), "13");
    EXPECT_EQ(Option("LastErrorNumber"), "12293");
    EXPECT_EQ(LastErrorText(), "Exception in TW_SetOption:\nxKey must not be null");
    ASSERT_EQ(gReceived.functions.size(), 1u);
    EXPECT_EQ(gReceived.functions[0], "TW_SetOption");
    EXPECT_EQ(gReceived.results[0], 13);
    EXPECT_EQ(gReceived.texts[0], "xKey must not be null");
    EXPECT_EQ(gReceived.users[0], &user);

    // A successful call clears it again.
    char buffer[64];
    // Any successful call resets the last error to 0 and its text to empty.
    EXPECT_EQ(TW_GetOption("SDKVersionBuild", buffer), 0);
    EXPECT_EQ(Option("LastError"), "0");
    EXPECT_EQ(LastErrorText(), "");
}

// Exceptions outside the interface's own type are recorded with number -1 and result 16, under an
// "Unknown exception in" prefix.
TEST_F(ErrorHandlerTest, StandardAndUnknownExceptionsAreNumberMinusOne)
{
    ASSERT_EQ(TW_AddErrorHandler(&Record, nullptr), 0);
    // The device-type conversion raises a standard exception for a text tail.
    EXPECT_EQ(TW_SetOption("DeviceType", "Tarnwickx"), 16);
    EXPECT_EQ(Option("LastErrorNumber"), "-1");
    EXPECT_EQ(Option("LastError"), "16");
    // rfind with position 0 only matches at the start, so this checks a prefix.
    EXPECT_EQ(LastErrorText().rfind("Unknown exception in TW_SetOption:\n", 0), 0u) << LastErrorText();

    {
        // Builds a call object directly under a made-up function name; the lambda's throw goes
        // through the same error path as a real entry point.
        InterfaceCall call("TW_GetLab");
        EXPECT_EQ(call.Run(HandleCheck::kNone, 0, []() -> int { throw std::runtime_error("bad"); }), 16);
    }
    EXPECT_EQ(LastErrorText(), "Unknown exception in TW_GetLab:\nbad");
    {
        InterfaceCall call("TW_GetLab");
        // A thrown non-exception value has no message, so the text ends after the function name
        // and the callback receives an empty text.
        EXPECT_EQ(call.Run(HandleCheck::kNone, 0, []() -> int { throw 7; }), 16);
    }
    EXPECT_EQ(LastErrorText(), "Unknown exception in TW_GetLab");
    // The three entries come from the TW_SetOption failure and the two runs.
    ASSERT_EQ(gReceived.texts.size(), 3u);
    EXPECT_EQ(gReceived.texts[1], "bad");
    EXPECT_EQ(gReceived.functions[1], "TW_GetLab");
    EXPECT_EQ(gReceived.results[1], 16);
    EXPECT_EQ(gReceived.texts[2], "");
}

TEST_F(ErrorHandlerTest, NumberZeroIsRecordedWithoutCallbacks)
{
    ASSERT_EQ(TW_AddErrorHandler(&Record, nullptr), 0);
    // Number 0 is stored as the last error number yet triggers no callback.
    ErrorHandler::Instance()->SetError("TW_GetLab", TarnwickException(0, "zero", "entry"));
    EXPECT_EQ(ErrorHandler::Instance()->GetLastErrorNumber(), 0);
    EXPECT_TRUE(gReceived.functions.empty());
}

TEST_F(ErrorHandlerTest, RegistryKeepsOneEntryPerCallbackAndNullRemovesAll)
{
    int a = 0, b = 0;
    // A second registration of the same callback replaces the first one's user pointer, so the
    // failure below reaches the callback once, with &b.
    ASSERT_EQ(TW_AddErrorHandler(&Record, &a), 0);
    ASSERT_EQ(TW_AddErrorHandler(&Record, &b), 0);
    TW_SetOption("", "x");
    ASSERT_EQ(gReceived.users.size(), 1u);
    EXPECT_EQ(gReceived.users[0], &b);

    // Removing a callback that was never registered still answers 0 and leaves Record in place,
    // hence the second entry.
    EXPECT_EQ(TW_RemoveErrorHandler(&Raise), 0); // not registered: nothing changes
    TW_SetOption("", "x");
    EXPECT_EQ(gReceived.users.size(), 2u);

    // Null removes every registered callback, so the next failure adds nothing.
    EXPECT_EQ(TW_RemoveErrorHandler(nullptr), 0);
    TW_SetOption("", "x");
    EXPECT_EQ(gReceived.users.size(), 2u);

    // A null callback is refused and never stored.
    EXPECT_EQ(TW_AddErrorHandler(nullptr, &a), 13);
    EXPECT_EQ(LastErrorText(), "Exception in TW_AddErrorHandler:\nxCallback must not be null");
    TW_SetOption("", "x"); // would call a null entry
}

TEST_F(ErrorHandlerTest, CallbacksThatRaiseOrCallBackStopNothing)
{
    ASSERT_EQ(TW_AddErrorHandler(&Raise, nullptr), 0);
    ASSERT_EQ(TW_AddErrorHandler(&Record, nullptr), 0);
    // Raise is registered first, yet Record still runs: a throwing callback ends neither the
    // delivery to the others nor the call.
    EXPECT_EQ(TW_SetOption(nullptr, "x"), 13);
    EXPECT_EQ(gReceived.results.size(), 1u);

    // One that makes a successful call clears the last error, yet the
    // failing call still answers its failure.
    TW_RemoveErrorHandler(nullptr);
    ASSERT_EQ(TW_AddErrorHandler(&CallsTheInterface, nullptr), 0);
    // CallsTheInterface clears the last error through its own successful call, yet the outer call
    // still returns 13.
    EXPECT_EQ(TW_SetOption(nullptr, "x"), 13);

    // One that empties the registry from inside does not wait for itself.
    ASSERT_EQ(TW_AddErrorHandler(&RemovesEveryCallback, nullptr), 0);
    // If the removal waited for callbacks in progress to finish, this call would never return.
    EXPECT_EQ(TW_SetOption(nullptr, "x"), 13);
    ASSERT_EQ(TW_AddErrorHandler(&Record, nullptr), 0);
    // Only this failure reaches the newly added Record, bringing the total to two with the entry
    // from the first part of the test.
    EXPECT_EQ(TW_SetOption(nullptr, "x"), 13);
    EXPECT_EQ(gReceived.results.size(), 2u);
}

} // namespace
} // namespace tarnwick_test
