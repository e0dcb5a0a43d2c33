#pragma once

// Scenario words: how tests and other processes steer the stand-in SDKs of the
// spectrophotometers. One grammar for both roads:
//   - in the process that loads an SDK, through qnd::sdksim::Control (Control.h);
//   - from anywhere else, `qnd-usbsim scenario PATH|SERIAL WORD...`: the instrument's
//     presence model on the simulation bus keeps the words, and the SDK reads them
//     over the open device before every call, and on its event thread whenever new
//     ones arrive (the model signals them on its interrupt endpoint).
//
// A word is KEY=VALUE:
//   head=NAME                z6Pro3: the mounted measuring head ("Standard", "M3"; M3 adds the
//                            M3 modes); a change on an open instrument fires event 3
//   sensor=POSITION          z6Studio, ColorTinto: Substrate, WhiteTile, Projector or Ambient
//                            (numbers 2000 to 2003; the button calibrates at 2001); a change
//                            fires message 2
//   event=KIND               once: button (event 1, message 0), ready (2), head (3), lamp (3 of
//                            the z6Pro), sensor (message 2)
//   fail=FUNCTION:RESULT[:COUNT[:AFTER]]  once: the next COUNT (default 1; 0: until
//                            fail=FUNCTION:0) calls of FUNCTION (its name without prefix:
//                            Calibrate, OpenDevice, Scan, GetSpectrum, ...) answer RESULT, after
//                            AFTER calls (default 0) that go through (the second sample of a
//                            measurement); RESULT 0 disarms
//   connected=N,N,...        the answers of IsConnected in turn, then 0
//   scan.counts=N,N,...      patches found by the next strip scans in turn, then the chart's
//   chart.pitch=MM           the simulated chart's patches lie MM apart along a row (default 10):
//                            a strip finds those whose centres lie on its line (a pitch more at
//                            each end in the modes whose run-up and run-out are read)
//   scan.maxspeed=N          a strip pass faster than N finds one patch fewer (0: off)
//   scan.fullres=short|ok    a strip pass at full resolution finds one patch fewer
//   chart.shortrow=R         row R of a chart scan comes back one patch short (-1: off)
//   chart.lastend=ignored|returned  whether ScanChart answers 0 when its last row's end
//                            callback fails (there is no row left to stop); default returned
//   delay=MS                 every scanned row takes MS milliseconds (a cancel lands meanwhile)
//   hold=N                   N more rows (of a chart, or strips) are read, then the next waits
//                            before it is read until hold=-1 (or another count) comes, or the
//                            instrument or its table closes or leaves: a test holds a chart
//                            running for as long as it needs
//   calibration=required|optional  a trigger in an uncalibrated mode fails (13; 6 on the
//                            z6Studio and ColorTinto) or measures
//   emission.count=N         samples of an "EmissionScan" (default 8)
//   option.KEY=VALUE|null    the option KEY reads VALUE; null: the SDK gives no text
//   size=terminator|noterminator    the size query of the buffer form counts the terminator or not
//   buffer=terminator|noterminator  a text that fits exactly fills the buffer without terminator
// Words are separated by white space, so no value holds a blank.

#include <cstdint>
#include <string>
#include <vector>

namespace qnd::sdksim {

struct ScenarioWord
{
    std::string key;   // "head", "option.SerialNumber", ...
    std::string value; // as given
    bool once = false; // event= and fail= act once; every other word is a setting, last per key
    std::string text() const { return key + "=" + value; }
};

// Checks one word against the grammar above. False with `error` saying why.
bool ParseScenarioWord(const std::string& word, ScenarioWord& parsed, std::string& error);
// Every word or none: false with `error` naming the first bad word.
bool ParseScenarioWords(const std::vector<std::string>& words, std::vector<ScenarioWord>& parsed,
                        std::string& error);

// "24,23" -> {24, 23}; false on anything but non-negative decimal numbers.
bool ParseNumberList(const std::string& text, std::vector<int>& numbers);

// How a presence model hands its words to the SDK over the bus.
namespace presence {
// Vendor control request, device to host: the model's words as text, one per line:
// "G<generation>", then the settings and the pending one-shot words (handed out
// once) in the order they came.
constexpr std::uint8_t kReadScenarioRequestType = 0xC0;
constexpr std::uint8_t kReadScenarioRequest = 0x51;
constexpr std::uint16_t kMaxScenarioText = 60000;
// Interrupt IN endpoint: 4 bytes (the generation, little-endian) whenever new words came.
constexpr std::uint8_t kScenarioEndpoint = 0x81;
} // namespace presence

// Parses the control reply above. False on a malformed text.
bool ParseScenarioText(const std::string& text, std::uint32_t& generation, std::vector<ScenarioWord>& words);

} // namespace qnd::sdksim
