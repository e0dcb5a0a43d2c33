/*
 * Turns a colorimeter library result into a sentence for the user, always ending with the number
 * in brackets. A result found in the table gets that entry's words. A positive result that fits in
 * 16 bits is rebuilt into a full platform USB status and described as a USB failure, with the
 * platform's own text when the USB layer has one. Any other result gets the general failure
 * sentence, and 0 gives an empty string.
 */
#include "PimResults.h"

#include "Pim/PimContext.h"
#include "qnd/usb/Usb.h"

#include <cstdint>

namespace DisplayColorimeter {

namespace {

// One library result and its words; a result matches an entry only by exact value.
struct Sentence
{
    long result;
    const char* text;
};

// Searched front to back, so the first entry with an equal result wins; a result missing here
// falls through to the USB or general sentence.
constexpr Sentence kSentences[] = {
    {kPimErrGeneral, "the colorimeter or its library failed"},
    {kPimErrEmptyVersion, "the colorimeter did not say its firmware version"},
    {kPimErrNoRefresh, "no display refresh could be found to measure in step with"},
    {kPimErrMatrix, "the colorimeter's calibration matrix cannot be used"},
    {kPimErrZeroTristimulus, "the colorimeter read no light"},
    {kPimErrNoIntegrationTime, "this colorimeter has no integration time to set"},
    {kPimErrTypeNotAllowed, "this colorimeter type does not allow that"},
    {kPimErrNotAvailable, "the colorimeter does not offer that"},
    {kPimErrNotProgrammed, "the colorimeter holds no calibration data"},
    {kPimErrZeroTimingWord, "the colorimeter's timing data is zero"},
    {kPimErrAlreadyOpen, "the colorimeter is already open"},
    {kPimErrNotOpen, "the colorimeter is not open"},
    {kPimErrBadEcho, "the colorimeter answered another request than the one sent"},
    {kPimErrShortReply, "the colorimeter's answer was cut short"},
    {kPimErrBadArgument, "a value handed to the colorimeter's library is not valid"},
    {kPimErrNoMemory, "the colorimeter's library ran out of memory"},
    {kPimErrEEPROMNotWritable, "the colorimeter's memory cannot be written"},
    {kPimErrDarkOutOfRange, "the colorimeter's dark reading is out of range"},
    {kPimErrDeviceTimeout, "the colorimeter did not finish measuring in time"},
    {kPimErrPLLNotLocked, "the colorimeter could not lock onto the display's refresh"},
    {kPimErrSaturated, "the light is too bright for the colorimeter"},
    {kPimErrNoFactoryData, "the colorimeter holds no factory calibration"},
    {kPimErrOldCalData, "the colorimeter's calibration data is of a form too old to use"},
    {kPimErrZeroFitValue, "a value of the colorimeter's calibration fit is zero"},
    {kPimErrBlankPodID, "the colorimeter's sensor does not say which it is"},
};

// The platform's USB statuses all share their high 16 bits: what the library cut off.
constexpr std::uint32_t kPlatformStatusHigh = 0xE0000000u;
constexpr std::uint32_t kPlatformTimeout = 0xE0004051u;

} // namespace

std::string PimResultSentence(long result)
{
    // Zero is success, so callers get an empty string to show nothing.
    if (result == 0)
        return std::string();
    // Appended to every sentence so the raw result stays visible; a result of 7, for example,
    // gives " (7)".
    const std::string number = " (" + std::to_string(result) + ")";
    for (const Sentence& sentence : kSentences)
        if (sentence.result == result)
            return sentence.text + number;
    // Only results from 1 to 0xFFFF are read as a cut platform status; for example 0x4051 becomes
    // 0xE0004051, which is the timeout status handled just below.
    if (result > 0 && result <= 0xFFFF) {
        const std::uint32_t status = kPlatformStatusHigh | static_cast<std::uint32_t>(result);
        if (status == kPlatformTimeout)
            return "the colorimeter did not answer on USB in time" + number;
        // A null text from the USB layer means it does not know the status, and the plain USB
        // sentence is used instead.
        if (const char* text = qnd::usb::PlatformStatusText(status))
            return std::string("the exchange with the colorimeter failed on USB: ") + text + number;
        return "the exchange with the colorimeter failed on USB" + number;
    }
    // Reached by negative results absent from the table and by positive results above 16 bits.
    return "the colorimeter or its library failed" + number;
}

} // namespace DisplayColorimeter
