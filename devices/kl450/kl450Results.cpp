// SDK results in words: the one table that every answer and log line of this plug-in
// takes a result's sentence from.

#include "kl450.h"

#include "QuenraDevice/QNLog.h"

namespace {

struct ResultSentence
{
    int result;
    const char* sentence;
};

// The results the SDK gives, by their meaning; the device's own status words (21 to 57)
// where the device's answer says more than "refused".
const ResultSentence kSentences[] = {
    {0, "success"},
    {1, "the instrument could not be opened, or it never answered after a restart"},
    {2, "the instrument was disconnected"},
    {3, "the exchange with the instrument failed on USB"},
    {4, "the instrument's USB layer refused the request"},
    {5, "the instrument refuses this in its current mode"},
    {13, "a value handed to the instrument's SDK is not valid"},
    {15, "the SDK's settings failed"},
    {16, "the instrument or its SDK failed"},
    {20, "no file transfer is open to close"},
    {21, "the instrument refused a parameter of the command"},
    {22, "no file is open on the instrument"},
    {23, "the instrument refused the command's guard word"},
    {34, "the file is not on the instrument"},
    {38, "the instrument does not let a file of that name be read or written that way"},
    {39, "the handle names no device"},
    {40, "the instrument was opened but did not say which it is"},
    {41, "the instrument did not enter its boot loader"},
    {42, "the file was not opened for writing"},
    {43, "the instrument is not connected, or another process holds it"},
    {44, "the instrument's storage is full"},
    {4000, "a device handle is already in use"},
    {4001, "the handle names no open instrument"},
    {4002, "the fandeck name is not valid UTF-8"},
    {TW_ResultFileMayBeDamaged,
     "the file on the instrument may be damaged: the transfer failed and the earlier "
     "file could not be put back"},
    {TW_ResultFileListMayBeDamaged,
     "the instrument's file list may be damaged: it could not be written whole, "
     "nor put back as it was"},
};

} // namespace

std::string kl450::resultSentence(int result)
{
    for (const ResultSentence& entry : kSentences)
        if (entry.result == result)
            return entry.sentence;
    // The device's other statuses (24 to 57 without a sentence above) name no cause.
    const bool deviceStatus = result >= 24 && result <= 57;
    return (deviceStatus ? "the instrument refused the command (result "
                         : "the instrument or its SDK failed (result ") +
           std::to_string(result) + ")";
}

std::string kl450::resultMessage(int result, const std::string& sdkText)
{
    std::string message = resultSentence(result);
    // The SDK's own text says where it failed ("Exception in TW_FileOpen:\n..."): one line.
    std::string detail = sdkText;
    for (char& c : detail)
        if (c == '\n')
            c = ' ';
    if (!detail.empty())
        message += " (" + detail + ")";
    return message;
}

void kl450::logIfError(const char* function, int result)
{
    if (result == 0)
        return;
    char text[TW_DefaultAnswerSize] = {};
    withDevice([&] { return TW_GetOptionEx("LastErrorText", text, sizeof(text)); });
    QNLogError("[DevicePlugin::logIfError] - { func: %s, err: %d, msg: %s }\n", function ? function : "",
               result, resultMessage(result, text).c_str());
}
