// The device's own commands through qndd: every command with its answer and a failure the
// simulated device injects, files and fandecks, firmware and reboot, sync and stored records.

#include "Kl450ServiceFixture.h"
#include "PayloadBuilders.h"

#include "QuenraDevice/QNCoder.h"
#include "QuenraDevice/QNDictionary.h"

#include <set>

namespace Kl450Test {
namespace {

using Arguments = std::vector<std::pair<std::string, std::string>>;

// The device's status word 0x3305 reaches clients as the SDK's result 24.
const char* const kFaultStatus = "status=0x3305";
constexpr int kFaultCode = 24;

std::string ReadAll(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

Bytes BytesOf(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

// A stored record as the device keeps it, its 20,000-byte image filled from `seed`.
Bytes StoredRecord(const std::string& colorId, unsigned seed)
{
    tarnwick_test::RecordSpec spec;
    spec.colorID = colorId;
    Bytes record = tarnwick_test::Record(spec);
    for (std::size_t i = record.size() - 20000; i < record.size(); ++i)
        record[i] = static_cast<std::uint8_t>(i * seed);
    return record;
}

Bytes ImageOf(const Bytes& record)
{
    return Bytes(record.end() - 20000, record.end());
}

// The decoded answer of a coded command: a list of dictionaries of texts, or a text.
std::vector<std::map<std::string, std::string>> DecodedList(const Bytes& data)
{
    std::vector<std::map<std::string, std::string>> out;
    QNTypeRef decoded = QNCoderCopyDecodedRootObjectWithBytes(data.data(), data.size());
    QNArrayRef list = QNDynamicCast(decoded, QNArrayRef);
    for (long i = 0; list && i < QNArrayGetCount(list); ++i) {
        QNDictionaryRef entry = QNDynamicCast(QNArrayGetValueAtIndex(list, i), QNDictionaryRef);
        QNArrayRef keys = entry ? QNDictionaryCopyAllKeys(entry) : nullptr;
        std::map<std::string, std::string> fields;
        for (long k = 0; keys && k < QNArrayGetCount(keys); ++k) {
            QNStringRef key = QNDynamicCast(QNArrayGetValueAtIndex(keys, k), QNStringRef);
            fields[Text(key)] = Text(QNDynamicCast(QNDictionaryGetObjectForKey(entry, key), QNStringRef));
        }
        QNRelease(keys);
        out.push_back(std::move(fields));
    }
    QNRelease(decoded);
    return out;
}

std::string DecodedText(const Bytes& data)
{
    QNTypeRef decoded = QNCoderCopyDecodedRootObjectWithBytes(data.data(), data.size());
    const std::string text = Text(QNDynamicCast(decoded, QNStringRef));
    QNRelease(decoded);
    return text;
}

std::string Describe(const std::vector<std::map<std::string, std::string>>& files)
{
    std::string text;
    for (const auto& entry : files) {
        for (const auto& [key, value] : entry)
            text += key + "=" + value + " ";
        text += "\n";
    }
    return text;
}

bool Lists(const std::vector<std::map<std::string, std::string>>& files, const std::string& type,
           const std::string& fileId)
{
    return std::any_of(files.begin(), files.end(), [&](const auto& entry) {
        const auto t = entry.find("FileType");
        const auto f = entry.find("FileID");
        return t != entry.end() && t->second == type && f != entry.end() && f->second == fileId;
    });
}

// Two matches of one measurement as qnd prints them: the Lab rows of what was measured,
// then each match's deck and colour.
const char* const kMatchedText = "measurement 0: Reflective\n"
                                 "  Lab (Ill=A, Obs=10, Aperture=Small): 60 1 2\n"
                                 "  Lab (Ill=D65, Obs=10, Aperture=Small): 61 1 2\n"
                                 "  ColorInfo (DeviceFileID=GARDEN-DECK, ColorId=GT-17):\n"
                                 "measurement 1: Reflective\n"
                                 "  ColorInfo (DeviceFileID=OTHER-DECK, ColorId=OD-4):\n";

// One part of -o's file when a chain brought more than one thing.
struct OutputPart
{
    std::string kind;
    std::string command;
    std::string bytes;
};

// Splits -o's file as docs/qnd.md tells a script to: a "qnd-part KIND COMMAND LENGTH" line,
// LENGTH bytes, a line end; nothing where the file is not in that form.
std::vector<OutputPart> SplitParts(const std::string& text)
{
    std::vector<OutputPart> parts;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        if (end == std::string::npos)
            return {};
        std::istringstream header(text.substr(at, end - at));
        std::string word;
        OutputPart part;
        std::size_t length = 0;
        if (!(header >> word >> part.kind >> part.command >> length) || word != "qnd-part" ||
            end + 1 + length >= text.size() || text[end + 1 + length] != '\n')
            return {};
        part.bytes = text.substr(end + 1, length);
        parts.push_back(std::move(part));
        at = end + 2 + length;
    }
    return parts;
}

class Kl450Commands : public Kl450Service
{
protected:
    // `qnd send` of one command (with `data` as its blob when given); what it printed.
    std::pair<int, std::string> qndSend(const std::string& name, const Arguments& arguments,
                                        const std::optional<Bytes>& data = std::nullopt,
                                        const std::string& output = {})
    {
        std::vector<std::string> args{"send", "-t", "90", "-p", mPath};
        if (data) {
            args.push_back("-d");
            args.push_back(writeTemporary("qnd-data.bin", *data));
        }
        if (!output.empty()) {
            args.push_back("-o");
            args.push_back(output);
        }
        args.push_back(kDevice);
        args.push_back(name);
        for (const auto& [key, value] : arguments)
            args.push_back(key + "=" + value);
        return qnd(args);
    }
    std::vector<std::map<std::string, std::string>> files()
    {
        const Answer answer = ask("GetFiles");
        EXPECT_EQ(answer.code, 0) << answer.message;
        return DecodedList(answer.data);
    }
    int connects() const
    {
        const std::string log = deviceLog();
        int count = 0;
        for (auto at = log.find("TarnwickDeviceService::connect\n"); at != std::string::npos;
             at = log.find("TarnwickDeviceService::connect\n", at + 1))
            ++count;
        return count;
    }
};

TEST_F(Kl450Commands, EveryCommandAnswersItsCodeAndAnInjectedFailure)
{
    ASSERT_NO_FATAL_FAILURE(startWithDevice("E2E-CMDS"));
    act(mPath, {"calibrated", "1"});
    act(mPath, {"multicolor", "Deck-1", "RED-1"});
    act(mPath, {"put-file", "Colours.csv"}, Pattern(3000, 3));
    act(mPath, {"put-file", "Deck-1.fdk"}, Pattern(500, 5));
    for (unsigned seed : {3u, 5u, 7u})
        act(mPath, {"add-record"}, StoredRecord("C" + std::to_string(seed), seed));

    // The framework's commands first, then the device's in the order they were registered;
    // HiddenClean answers but is not offered.
    const Answer commands = ask("GetCommands");
    ASSERT_EQ(commands.code, 0) << commands.message;
    QNTypeRef decoded = QNCoderCopyDecodedRootObjectWithBytes(commands.data.data(), commands.data.size());
    QNDictionaryRef table = QNDynamicCast(decoded, QNDictionaryRef);
    ASSERT_NE(table, nullptr);
    QNArrayRef keys = QNDictionaryCopyAllKeys(table);
    const std::vector<std::string> names = Texts(keys);
    QNRelease(keys);
    const auto own = std::find(names.begin(), names.end(), "Reboot");
    ASSERT_NE(own, names.end());
    EXPECT_NE(std::find(names.begin(), own, "GetCommands"), own);
    EXPECT_EQ(std::vector<std::string>(own, names.end()),
              (std::vector<std::string>{"Reboot", "BeginSync", "EndSync", "SetSyncImage", "EnableFandeck",
                                        "SetClock", "DisableFandeck", "Download", "Upload", "GetMeasurements",
                                        "GetFiles", "DeleteAllMeasurements", "DeleteMeasurementAtIndex",
                                        "DeleteFile", "GetPreferredFandeck", "SetPreferredFandeck",
                                        "SetDeltaE", "SetDeviceSettings", "GetMeasurementImageAtIndex"}));
    auto arguments = [&](const char* name) {
        return Texts(QNDynamicCast(QNDictionaryGetObjectForKey(table, QNConstStringCreateWithCString(name)),
                                   QNArrayRef));
    };
    EXPECT_EQ(arguments("Upload"), (std::vector<std::string>{"SKU", "Description", "VersionString", "Edition",
                                                             "Supplier", "FileID", "FileType"}));
    EXPECT_EQ(arguments("DeleteFile"), (std::vector<std::string>{"FileID", "DeviceFileID"}));
    EXPECT_EQ(arguments("SetClock"),
              (std::vector<std::string>{"Year", "Month", "Day", "Hour", "Minute", "Second"}));
    EXPECT_EQ(arguments("SetDeltaE"),
              (std::vector<std::string>{"MatchPerformanceTolerance", "PriorityFandeckOffset",
                                        "DEWeightFactorL", "DEWeightFactorC", "DEWeightFactorH"}));
    EXPECT_EQ(arguments("SetDeviceSettings"),
              (std::vector<std::string>{"MatchPerformanceTolerance", "PriorityFandeckOffset",
                                        "DEWeightFactorL", "DEWeightFactorC", "DEWeightFactorH"}));
    EXPECT_EQ(names.end(), std::find(names.begin(), names.end(), "HiddenClean"));
    QNRelease(decoded);

    // Each command from this process, then again from qnd with the device failing the
    // exchange the command depends on: the device's result reaches the client.
    struct Row
    {
        const char* name;
        Arguments arguments;
        std::optional<Bytes> data;
        const char* failingOpcode; // nullptr: the command never reaches the device
        int code;
    };
    const Row rows[] = {
        {"SetSyncImage", {}, Pattern(2000, 11), "0x7720", 0},
        {"SetClock",
         {{"Year", "2026"}, {"Month", "12"}, {"Day", "13"}, {"Hour", "4"}, {"Minute", "0"}, {"Second", "0"}},
         {},
         "0x7904",
         0},
        {"BeginSync", {}, {}, "0x7829", 0},
        {"EndSync", {}, {}, "0x7829", 0},
        {"EnableFandeck", {{"DeviceFileID", "Deck-1"}}, {}, "0x7822", 0},
        {"DisableFandeck", {{"DeviceFileID", "Deck-1"}}, {}, "0x7822", 0},
        {"Download", {{"filename", "Colours.csv"}}, {}, "0x7720", 0},
        {"Upload", {{"FileType", "StartSound"}, {"FileID", "S-1"}}, Pattern(4000, 13), "0x7723", 0},
        {"GetMeasurementImageAtIndex", {{"index", "2"}}, {}, "0x7820", 0},
        {"GetMeasurements", {}, {}, "0x7819", 0},
        {"SetDeltaE", {{"DEWeightFactorL", "1.25"}}, {}, "0x7836", 0},
        {"GetPreferredFandeck", {}, {}, "0x7821", 0},
        {"SetPreferredFandeck", {{"DeviceFileID", "Deck-1"}}, {}, "0x7822", 0},
        {"SetAttribute", {{"Key", "Anything"}, {"value", "1"}}, {}, nullptr, 15},
        {"GetFiles", {}, {}, "0x7720", 0},
        {"DeleteMeasurementAtIndex", {{"index", "0"}}, {}, "0x7833", 0},
        {"DeleteAllMeasurements", {}, {}, "0x7833", 0},
        {"SetDeviceSettings", {{"DEWeightFactorL", "1"}}, {}, nullptr, 15},
        {"Measure", {}, {}, "0x7835", 0},
        {"SetMode", {{"Mode", "SingleReflectance"}}, {}, nullptr, 4},
    };
    auto check = [&](const Row& row) {
        SCOPED_TRACE(row.name);
        const Answer answer = ask(row.name, row.arguments, row.data ? &*row.data : nullptr);
        ASSERT_TRUE(answer.received);
        EXPECT_EQ(answer.code, row.code) << answer.message;
        if (!row.failingOpcode)
            return;
        act(mPath, {"opcode-fault", row.failingOpcode, kFaultStatus});
        auto [exit, printed] = qndSend(row.name, row.arguments, row.data);
        act(mPath, {"clear-opcode-faults"});
        EXPECT_EQ(exit, 1); // a refusal
        EXPECT_EQ(printed.rfind("code: " + std::to_string(kFaultCode) + "\nmessage: ", 0), 0u) << printed;
    };
    for (const Row& row : rows)
        check(row);

    // Refused by the plug-in before the device is asked, each with its own reason.
    struct Refusal
    {
        const char* name;
        Arguments arguments;
        std::optional<Bytes> data;
        int code;
        const char* reason;
    };
    const Refusal refusals[] = {
        {"Download", {{"filename", "../etc/passwd"}}, {}, 38, "holds a '/'"},
        {"Download", {{"filename", ".."}}, {}, 38, "is not a file name"},
        {"EnableFandeck", {{"DeviceFileID", "deck/1"}}, {}, 13, "holds a '/'"},
        {"SetPreferredFandeck", {{"DeviceFileID", std::string(300, 'x')}}, {}, 13, "256 bytes or longer"},
        {"DeleteFile", {{"DeviceFileID", "Deck-1"}, {"FileID", "F"}}, {}, 13, "No fandeck listed"},
        {"DeleteMeasurementAtIndex", {{"index", "abc"}}, {}, 10, "No stored measurement"},
        {"GetMeasurementImageAtIndex", {{"index", "5"}}, {}, 10, "No stored measurement"},
        {"SetDeltaE", {}, {}, 13, "no setting given"},
        {"SetDeltaE", {{"DEWeightFactorC", "inf"}}, {}, 13, "is no finite number"},
        {"Upload", {{"FileType", "EndSound"}}, {}, -1, "needs the file"},
        {"Upload", {{"FileType", "CSVFile"}}, Bytes{1}, 13, "No device file for the file type CSVFile"},
        {"SetSyncImage", {}, {}, -2, "needs the image"},
    };
    for (const Refusal& refusal : refusals) {
        SCOPED_TRACE(std::string(refusal.name) + " " +
                     (refusal.arguments.empty() ? "" : refusal.arguments[0].second.substr(0, 20)));
        auto [exit, printed] = qndSend(refusal.name, refusal.arguments, refusal.data);
        EXPECT_EQ(exit, 1); // a refusal
        EXPECT_EQ(printed.rfind("code: " + std::to_string(refusal.code) + "\nmessage: ", 0), 0u) << printed;
        const std::string message = printed.substr(0, printed.find('\n', printed.find("message: ")));
        EXPECT_NE(message.find(refusal.reason), std::string::npos) << printed;
    }

    // Last: the simulated device that answers a calibration with a failure still runs it
    // and sends its events, which then read as a calibration the device started itself.
    check(Row{"Calibrate", {}, {}, "0x7818", 0});
    EXPECT_FALSE(mQndd->exited(0));
}

// A refusal for an argument left out or not taken says which argument and what it takes,
// with the code callers have always had for it.
TEST_F(Kl450Commands, ARefusalForAMissingOrBadArgumentNamesTheKeyAndWhatItTakes)
{
    ASSERT_NO_FATAL_FAILURE(startWithDevice("E2E-SAYS"));
    for (unsigned seed : {3u, 5u, 7u})
        act(mPath, {"add-record"}, StoredRecord("C" + std::to_string(seed), seed));
    const Arguments clock = {{"Year", "2026"}, {"Month", "12"}, {"Day", "13"},
                             {"Hour", "4"},    {"Minute", "5"}, {"Second", "6"}};
    // The clock with some fields given other values.
    const auto clockWith = [&](const Arguments& changes) {
        Arguments changed = clock;
        for (auto& [key, value] : changed)
            for (const auto& [k, v] : changes)
                if (k == key)
                    value = v;
        return changed;
    };
    struct Refusal
    {
        const char* name;
        Arguments arguments;
        std::optional<Bytes> data;
        int code;
        std::vector<std::string> says; // the key, then what it takes
    };
    const Refusal refusals[] = {
        {"SetMode", {{"mode", "Emission"}}, {}, 4, {"needs the argument Mode", "Mode is SingleReflectance"}},
        {"SetMode", {{"Mode", "Emission"}}, {}, 4, {"\"Emission\"", "Mode is SingleReflectance"}},
        {"Download", {}, {}, 38, {"filename", "StartSound.wav"}},
        {"DeleteMeasurementAtIndex", {}, {}, 10, {"needs the argument index", "from 0 to 2"}},
        {"DeleteMeasurementAtIndex", {{"index", "3"}}, {}, 10, {"index \"3\"", "from 0 to 2"}},
        {"GetMeasurementImageAtIndex", {{"index", "9"}}, {}, 10, {"index \"9\"", "from 0 to 2"}},
        {"Upload",
         {{"FileType", "Bogus"}},
         Bytes{1},
         13,
         {"\"Bogus\"", "FileType is one of: ", "StartSound"}},
        {"Upload", {}, Bytes{1}, 13, {"needs the argument FileType", "MulticolorSound"}},
        {"Upload", {{"FileType", "EndSound"}}, {}, -1, {"-d FILE"}},
        {"SetDeviceSettings", {{"DEWeightFactorL", "1"}}, {}, 15, {"use SetDeltaE", "DEWeightFactorH"}},
        {"SetDeltaE", {}, {}, 13, {"MatchPerformanceTolerance", "KEY=NUMBER"}},
        {"SetDeltaE", {{"DEWeightFactorC", "abc"}}, {}, 13, {"DEWeightFactorC \"abc\"", "decimal number"}},
        {"SetClock", clockWith({{"Month", "13"}}), {}, 13, {"Month \"13\"", "from 1 to 12"}},
        {"SetClock", clockWith({{"Day", "40"}}), {}, 13, {"Day \"40\"", "from 1 to 31"}},
        {"SetClock",
         clockWith({{"Year", "2026"}, {"Month", "2"}, {"Day", "29"}}),
         {},
         13,
         {"Day \"29\"", "from 1 to 28"}},
        {"SetClock", clockWith({{"Hour", "24"}}), {}, 13, {"Hour \"24\"", "from 0 to 23"}},
        {"SetClock", clockWith({{"Year", "70000"}}), {}, 13, {"Year \"70000\"", "from 1 to 65535"}},
        {"SetClock", clockWith({{"Second", "x"}}), {}, 13, {"Second \"x\"", "from 0 to 59"}},
        {"SetClock",
         {{"Year", "2026"}},
         {},
         13,
         {"Month is missing", "Year, Month, Day, Hour, Minute and Second"}},
    };
    for (const Refusal& refusal : refusals) {
        std::string trace = refusal.name;
        for (const auto& [key, value] : refusal.arguments)
            trace += " " + key + "=" + value;
        SCOPED_TRACE(trace);
        auto [exit, printed] = qndSend(refusal.name, refusal.arguments, refusal.data);
        EXPECT_EQ(exit, 1); // a refusal
        EXPECT_EQ(printed.rfind("code: " + std::to_string(refusal.code) + "\nmessage: ", 0), 0u) << printed;
        const std::string message = printed.substr(0, printed.find('\n', printed.find("message: ")));
        for (const std::string& words : refusal.says)
            EXPECT_NE(message.find(words), std::string::npos) << words << " in " << message;
    }
    EXPECT_EQ(deviceLog().find("TW_SetClock"), std::string::npos) << "a refused date was sent";

    // A day that exists only in a leap year is taken in one.
    EXPECT_EQ(ask("SetClock", clockWith({{"Year", "2024"}, {"Month", "2"}, {"Day", "29"}})).code, 0);
}

TEST_F(Kl450Commands, FilesAndAFandeckTravelWholeAndAreListed)
{
    ASSERT_NO_FATAL_FAILURE(startWithDevice("E2E-FILES2"));

    // Every file type the device keeps as a file, uploaded with qnd.
    struct Upload
    {
        const char* type;
        const char* deviceFile;
    };
    const Upload uploads[] = {
        {"MeasurementScreen", "Wallpaper.bmp"}, {"StartSound", "StartSound.wav"},
        {"EndSound", "EndSound.wav"},           {"MulticolorSound", "Multicolor.wav"},
        {"DeviceSettings", "DeviceConfig.dat"}, {"InversionMatrix", "InvMatrix_complete.dat"},
    };
    unsigned seed = 3;
    for (const Upload& upload : uploads) {
        SCOPED_TRACE(upload.type);
        const Bytes content = Pattern(20000 + seed * 1000, seed);
        seed += 2;
        auto [exit, printed] = qndSend(
            "Upload", {{"FileType", upload.type}, {"FileID", std::string("ID-") + upload.type}, {"SKU", "S"}},
            content);
        EXPECT_EQ(exit, 0);
        EXPECT_EQ(printed.rfind("code: 0\n", 0), 0u) << printed;
        EXPECT_EQ(fetch({"get-file", upload.deviceFile}), content);
    }
    const auto listed = files();
    for (const Upload& upload : uploads)
        EXPECT_TRUE(Lists(listed, upload.type, std::string("ID-") + upload.type)) << upload.type;

    // A CxF3 fandeck: the device receives its image, named by the SKU.
    const std::string cxf = ReadAll(QND_FANDECK_DATA "/sample.cxf");
    const Bytes golden = BytesOf(ReadAll(QND_FANDECK_DATA "/sample.fdk"));
    ASSERT_FALSE(cxf.empty());
    const Bytes cxfBytes = BytesOf(cxf);
    const Answer uploaded = ask("Upload",
                                {{"FileType", "Fandeck"},
                                 {"SKU", "GT-2024"},
                                 {"FileID", "FD-GT"},
                                 {"Description", "Garden Tones"},
                                 {"VersionString", "Version 2.5"}},
                                &cxfBytes);
    ASSERT_EQ(uploaded.code, 0) << uploaded.message;
    EXPECT_EQ(fetch({"get-file", "GT-2024.fdk"}), golden);
    // Listed as the device describes its fandecks (the simulated device names the FileID
    // after the fandeck).
    auto decks = files();
    const auto deck = std::find_if(decks.begin(), decks.end(), [](const auto& entry) {
        return entry.count("FileType") && entry.at("FileType") == "Fandeck";
    });
    ASSERT_NE(deck, decks.end()) << Describe(decks);
    const std::string deckId = deck->at("DeviceFileID");
    const std::string deckFileId = deck->at("FileID");
    EXPECT_EQ(deckId, "GT-2024");
    EXPECT_EQ(deck->at("FileURL"), "GT-2024.fdk");
    EXPECT_EQ(deck->at("ByteLength"), std::to_string(golden.size()));

    // Downloads are byte-exact: a CSV the device wrote, a sound, the fandeck's image.
    const Bytes csv = Pattern(150000, 17);
    act(mPath, {"put-file", "MeasurementRecorder.csv"}, csv);
    const Bytes note = Pattern(60000, 19); // a spoken note the device recorded
    act(mPath, {"put-file", "Note-1.wav"}, note);
    const std::pair<const char*, Bytes> downloads[] = {
        {"MeasurementRecorder.csv", csv},
        {"Note-1.wav", note},
        {"GT-2024.fdk", golden},
    };
    for (const auto& [name, content] : downloads) {
        SCOPED_TRACE(name);
        const std::string out = mFolder + "/download.bin";
        auto [exit, printed] = qndSend("Download", {{"filename", name}}, std::nullopt, out);
        EXPECT_EQ(printed.rfind("code: 0\n", 0), 0u) << printed;
        EXPECT_EQ(BytesOf(ReadAll(out)), content);
    }

    // The fandeck enabled, preferred and read back, then deleted.
    EXPECT_EQ(ask("EnableFandeck", {{"DeviceFileID", deckId}}).code, 0);
    EXPECT_EQ(ask("SetPreferredFandeck", {{"DeviceFileID", deckId}}).code, 0);
    const Answer preferred = ask("GetPreferredFandeck");
    ASSERT_EQ(preferred.code, 0) << preferred.message;
    EXPECT_EQ(DecodedText(preferred.data), deckId);
    auto [exit, printed] = qndSend("GetPreferredFandeck", {});
    EXPECT_NE(printed.find("decoded: " + deckId), std::string::npos) << printed;
    EXPECT_EQ(ask("DeleteFile", {{"DeviceFileID", deckId}, {"FileID", "other"}}).code, 13);
    EXPECT_TRUE(fetch({"get-file", "GT-2024.fdk"}));
    EXPECT_EQ(ask("DeleteFile", {{"DeviceFileID", deckId}, {"FileID", deckFileId}}).code, 0);
    EXPECT_FALSE(fetch({"get-file", "GT-2024.fdk"}));
    EXPECT_FALSE(Lists(files(), "Fandeck", deckFileId));
    EXPECT_EQ(ask("GetPreferredFandeck").code, 0);
    // A deletion the device refuses is answered with its result.
    ASSERT_EQ(ask("Upload", {{"FileType", "Fandeck"}, {"SKU", "GT-2024"}}, &cxfBytes).code, 0);
    act(mPath, {"opcode-fault", "0x7832", kFaultStatus});
    EXPECT_EQ(ask("DeleteFile", {{"DeviceFileID", deckId}, {"FileID", deckFileId}}).code, kFaultCode);
    act(mPath, {"clear-opcode-faults"});

    // HiddenClean: every fandeck and the measurement log go. A failing step is answered,
    // and the steps after it still run.
    ASSERT_EQ(ask("Upload", {{"FileType", "Fandeck"}, {"SKU", "GT-2024"}}, &cxfBytes).code, 0);
    act(mPath, {"opcode-fault", "0x7832", kFaultStatus});
    EXPECT_EQ(ask("HiddenClean").code, kFaultCode);
    act(mPath, {"clear-opcode-faults"});
    EXPECT_FALSE(fetch({"get-file", "MeasurementRecorder.csv"}));
    ASSERT_EQ(ask("Upload", {{"FileType", "Fandeck"}, {"SKU", "GT-2024"}}, &cxfBytes).code, 0);
    act(mPath, {"put-file", "MeasurementRecorder.csv"}, csv);
    EXPECT_EQ(ask("HiddenClean").code, 0);
    EXPECT_FALSE(fetch({"get-file", "GT-2024.fdk"}));
    EXPECT_FALSE(fetch({"get-file", "MeasurementRecorder.csv"}));
    EXPECT_FALSE(Lists(files(), "Fandeck", deckFileId));
}

TEST_F(Kl450Commands, FlashesAndRebootsAreSurvivedByTheSamePluginProcess)
{
    ASSERT_NO_FATAL_FAILURE(startWithDevice("E2E-FLASH"));
    StatusHistory status;
    ASSERT_EQ(ask("GetMeasurements").code, 0); // starts the plug-in
    ASSERT_TRUE(runUntil(kWait, [&] { return !status.pid.empty() && !status.proxy; }));
    const std::string pid = status.pid;
    const int connected = connects();
    ASSERT_GE(connected, 1);

    // While another client holds the device, its lock refuses a flash as any command; a
    // flash needs no lock of its own.
    const Bytes firmware = Pattern(200000, 29);
    ASSERT_EQ(ask("Lock").code, 0);
    auto [exit, refused] = qndSend("Upload", {{"FileType", "Firmware"}, {"FileID", "FW-2"}}, firmware);
    EXPECT_NE(exit, 0);
    EXPECT_EQ(refused.rfind("code: -1022\nmessage: The device is locked by ", 0), 0u) << refused;
    EXPECT_FALSE(fetch({"flashed", "2"}));
    ASSERT_EQ(ask("Unlock").code, 0);

    // Each image goes through the boot loader: the device leaves and comes back in it,
    // and the same plug-in process goes on serving it.
    struct Flash
    {
        const char* type;
        const char* number;
        Bytes image;
    };
    const Flash flashes[] = {
        {"Firmware", "2", firmware},
        {"WelcomeScreen", "6", Pattern(77440, 31)},
        {"Bootloader", "1", Pattern(30000, 37)},
    };
    for (const Flash& flash : flashes) {
        SCOPED_TRACE(flash.type);
        const Answer answer = ask("Upload", {{"FileType", flash.type}, {"FileID", "ID"}}, &flash.image);
        ASSERT_EQ(answer.code, 0) << answer.message;
        EXPECT_EQ(fetch({"flashed", flash.number}), flash.image);
    }
    EXPECT_EQ(status.pid, pid);
    // The device left and came back: the plug-in held it, and connected it again.
    const std::string log = deviceLog();
    EXPECT_NE(log.find("[DevicePlugin::didDetach]"), std::string::npos);
    EXPECT_NE(log.find("kl450::setShouldHoldDeviceHandle: { flag = 1 }"), std::string::npos);
    EXPECT_GT(connects(), connected) << "the held device was not connected again";

    // Reboot leaves the boot loader; the device comes back and the same process serves it.
    const int beforeReboot = connects();
    const Answer rebooted = ask("Reboot");
    ASSERT_EQ(rebooted.code, 0) << rebooted.message;
    const Answer after = ask("GetMeasurements");
    EXPECT_EQ(after.code, 0) << after.message;
    const Answer again = ask("Reboot");
    EXPECT_EQ(again.code, 0) << again.message;
    EXPECT_EQ(ask("GetMeasurements").code, 0);
    EXPECT_GT(connects(), beforeReboot);
    ASSERT_TRUE(runUntil(kWait, [&] { return status.available && !status.proxy; }));
    EXPECT_EQ(status.pid, pid);
    EXPECT_FALSE(processGone(std::stoi(pid)));
}

TEST_F(Kl450Commands, SyncImageInSyncAndStoredRecordsAsAMeasurementSet)
{
    ASSERT_NO_FATAL_FAILURE(startWithDevice("E2E-SYNC"));
    StatusHistory status;
    act(mPath, {"calibrated", "1"});

    ASSERT_EQ(ask("BeginSync").code, 0);
    ASSERT_TRUE(runUntil(kWait, [&] { return status.attribute("IsInSync") == "true"; }));
    EXPECT_EQ(ask("Calibrate").code, 5);
    EXPECT_EQ(ask("HiddenClean").code, 15);
    const Bytes image = Pattern(30000, 41);
    const Answer synced = ask("SetSyncImage", {}, &image);
    ASSERT_EQ(synced.code, 0) << synced.message;
    EXPECT_EQ(fetch({"get-file", "SyncMode.bmp"}), image);
    ASSERT_EQ(ask("EndSync").code, 0);
    ASSERT_TRUE(runUntil(kWait, [&] { return status.attribute("IsInSync") == "false"; }));

    const Bytes records[] = {StoredRecord("RAL 1000", 3), StoredRecord("RAL 2000", 5)};
    for (const Bytes& record : records)
        act(mPath, {"add-record"}, record);
    const Answer stored = ask("GetMeasurements");
    ASSERT_EQ(stored.code, 0) << stored.message;
    ASSERT_EQ(stored.measurements.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        const MeasurementContent& measurement = stored.measurements[i];
        ASSERT_EQ(measurement.colors.size(), 3u);
        EXPECT_EQ(measurement.colors[0].space, "ColorInfo");
        EXPECT_EQ(measurement.colors[0].attributes.at("ColorId"), i == 0 ? "RAL 1000" : "RAL 2000");
        EXPECT_EQ(measurement.colors[0].attributes.at("DeviceFileID"), "Deck-1");
        EXPECT_EQ(measurement.colors[0].attributes.at("TextTag"), "kitchen");
        EXPECT_FALSE(measurement.colors[0].attributes.at("Date").empty());
        EXPECT_EQ(measurement.colors[1].values, (std::vector<double>{10, 20, 30}));
        EXPECT_EQ(measurement.colors[1].attributes.at("Ill"), "A");
        EXPECT_EQ(measurement.colors[2].values, (std::vector<double>{40, 50, 60}));
        EXPECT_EQ(measurement.colors[2].attributes.at("Ill"), "D65");
    }
    auto [exit, printed] = qndSend("GetMeasurements", {});
    EXPECT_NE(
        printed.find("measurement 1: Reflective\n  ColorInfo (DeviceFileID=Deck-1, ColorId=RAL 2000, "
                     "Date=2451545.000000, "
                     "DateSince1970=946728000.000000, TextTag=kitchen):\n  sRGB (Ill=A, Obs=10): 10 20 30\n"
                     "  sRGB (Ill=D65, Obs=2): 40 50 60\n"),
        std::string::npos)
        << printed;
    for (std::size_t i = 0; i < 2; ++i) {
        const Answer picture = ask("GetMeasurementImageAtIndex", {{"index", std::to_string(i)}});
        ASSERT_EQ(picture.code, 0) << picture.message;
        EXPECT_EQ(picture.data, ImageOf(records[i])) << i;
    }

    ASSERT_EQ(ask("DeleteMeasurementAtIndex", {{"index", "0"}}).code, 0);
    const Answer left = ask("GetMeasurements");
    ASSERT_EQ(left.measurements.size(), 1u);
    EXPECT_EQ(left.measurements[0].colors[0].attributes.at("ColorId"), "RAL 2000");
    ASSERT_EQ(ask("DeleteAllMeasurements").code, 0);
    const Answer none = ask("GetMeasurements");
    EXPECT_EQ(none.code, 0);
    EXPECT_TRUE(none.measurements.empty());
}

TEST_F(Kl450Commands, EveryFileANewDeviceListsDownloadsWholeOrIsRefusedInWords)
{
    ASSERT_NO_FATAL_FAILURE(startWithDevice("E2E-NEW"));
    const auto listed = files();
    ASSERT_FALSE(listed.empty());
    // The boot loader, the firmware and the welcome image are flashed, not kept as files.
    const std::set<std::string> flashed = {"Bootloader.bin", "Firmware.bin", "Welcome.bmp"};
    std::set<std::string> names;
    for (const auto& entry : listed) {
        const auto name = entry.find("DeviceFileID");
        ASSERT_NE(name, entry.end()) << Describe(listed);
        names.insert(name->second);
        SCOPED_TRACE(name->second);
        const Answer answer = ask("Download", {{"filename", name->second}});
        ASSERT_TRUE(answer.received);
        if (flashed.count(name->second) != 0) {
            EXPECT_EQ(answer.code, 38);
            EXPECT_EQ(answer.message, name->second +
                                          " is flashed into the instrument, not kept as a file: the "
                                          "instrument does not let it out");
            EXPECT_FALSE(answer.hasData);
        } else {
            EXPECT_EQ(answer.code, 0) << answer.message;
            const auto content = fetch({"get-file", name->second});
            ASSERT_TRUE(content);
            EXPECT_FALSE(content->empty());
            EXPECT_EQ(answer.data, *content);
        }
    }
    for (const char* name : {"Bootloader.bin", "EndSound.wav", "Firmware.bin", "Multicolor.wav",
                             "StartSound.wav", "Wallpaper.bmp", "Welcome.bmp"})
        EXPECT_EQ(names.count(name), 1u) << name << " not listed:\n" << Describe(listed);

    // A file the device does not hold: its result in words, not a bare number.
    const Answer missing = ask("Download", {{"filename", "Absent.csv"}});
    EXPECT_EQ(missing.code, 34);
    EXPECT_EQ(missing.message.rfind("the file is not on the instrument", 0), 0u) << missing.message;
    EXPECT_NE(deviceLog().find("{ func: readFile, err: 34, msg: the file is not on the instrument"),
              std::string::npos);
}

// The room an upload is judged by: the device's free storage (its built-in files take none),
// and what the file it replaces stores. Refused before anything is sent, with the figures; a
// refusal of the device after the transfer gives them too.
TEST_F(Kl450Commands, AnUploadThatDoesNotFitIsRefusedWithTheFiguresAndTheOldFileStaysWhole)
{
    ASSERT_NO_FATAL_FAILURE(startWithDevice("E2E-FULL"));
    const std::size_t capacity = 16u << 20;
    // The record the upload adds to the instrument's file list: 22 bytes and the FileID.
    const std::size_t record = 29;
    const std::string withRecord = " (the file and its record of 29 bytes in the instrument's file list)";
    const auto uploadRefused = [&](const std::string& type, std::size_t length, const std::string& message) {
        SCOPED_TRACE(type + " of " + std::to_string(length) + " bytes");
        auto [exit, printed] =
            qndSend("Upload", {{"FileType", type}, {"FileID", "SND-BIG"}}, Pattern(length, 29));
        EXPECT_EQ(exit, 1);
        EXPECT_EQ(printed.rfind("code: 44\nmessage: " + message + "\n", 0), 0u) << printed;
    };
    // A new device stores nothing: the built-in sound it replaces gives no room back, and
    // nothing is written.
    uploadRefused("StartSound", 17000000,
                  "not enough space on the instrument: " + std::to_string(capacity) +
                      " bytes free, 17000029 needed" + withRecord);
    EXPECT_EQ(deviceLog().find("TW_FileWrite wrote"), std::string::npos);
    const std::optional<Bytes> builtIn = fetch({"get-file", "StartSound.wav"});
    ASSERT_TRUE(builtIn);
    const Answer first = ask("Download", {{"filename", "StartSound.wav"}});
    EXPECT_EQ(first.data, *builtIn);

    // A stored sound gives its room back to the one that replaces it.
    const Bytes sound = Pattern(1000000, 23);
    act(mPath, {"put-file", "StartSound.wav"}, sound);
    const std::size_t tooLarge = 17u << 20;
    uploadRefused("StartSound", tooLarge,
                  "not enough space on the instrument: " + std::to_string(capacity - sound.size()) +
                      " bytes free (1000000 more if the StartSound.wav it replaces is stored), " +
                      std::to_string(tooLarge + record) + " needed" + withRecord);
    EXPECT_EQ(fetch({"get-file", "StartSound.wav"}), sound);
    const Answer downloaded = ask("Download", {{"filename", "StartSound.wav"}});
    EXPECT_EQ(downloaded.code, 0) << downloaded.message;
    EXPECT_EQ(downloaded.data, sound);

    // Nearly full, with a built-in sound the check cannot tell from a stored one: the device
    // refuses during the transfer, and says by what the upload was judged.
    // Stored in pieces: one request carries at most a MiB.
    const Bytes filler = Pattern(capacity - sound.size() - 2000, 31);
    for (std::size_t at = 0; at < filler.size(); at += 1000000) {
        const Bytes piece(filler.begin() + static_cast<long>(at),
                          filler.begin() + static_cast<long>(std::min(filler.size(), at + 1000000)));
        act(mPath,
            at == 0 ? std::vector<std::string>{"put-file", "EndSound.wav"}
                    : std::vector<std::string>{"put-file", "EndSound.wav", "append"},
            piece);
    }
    const std::optional<Bytes> multicolor = fetch({"get-file", "Multicolor.wav"});
    ASSERT_TRUE(multicolor);
    const std::size_t fits = 2000 + multicolor->size() - record;
    uploadRefused("MulticolorSound", fits,
                  "the instrument's storage is full: 2000 bytes free (" + std::to_string(multicolor->size()) +
                      " more if the Multicolor.wav it replaces is stored), " + std::to_string(fits + record) +
                      " needed" + withRecord);
    EXPECT_EQ(fetch({"get-file", "Multicolor.wav"}), multicolor);
}

// An upload ends whole or not at all: the record the upload adds to the instrument's file
// list takes room too, and an upload that would leave no room for it is refused before
// anything is written; one the device still refuses at its record is undone. After each,
// the old file is kept when the upload did not take, the free space shown is the
// device's, and the instrument lists its files, full or not.
TEST_F(Kl450Commands, AnUploadThatFillsTheInstrumentEndsWholeOrLeavesTheOldFile)
{
    StatusHistory status;
    ASSERT_NO_FATAL_FAILURE(startWithDevice("E2E-BRIM"));
    const std::size_t capacity = 16u << 20;
    const std::optional<Bytes> startSound = fetch({"get-file", "StartSound.wav"});
    const std::optional<Bytes> multicolor = fetch({"get-file", "Multicolor.wav"});
    ASSERT_TRUE(startSound && multicolor);
    const auto freeShown = [&](std::size_t free) {
        const std::string text = std::to_string(free);
        EXPECT_TRUE(runUntil(kWait, [&] { return status.attribute("FreeDiskSpace") == text; }))
            << status.attribute("FreeDiskSpace") << " shown, " << text << " free";
    };
    const auto listed = [&](bool startSoundRecorded) {
        const Answer answer = ask("GetFiles");
        EXPECT_EQ(answer.code, 0) << answer.message;
        const auto files = DecodedList(answer.data);
        const bool recorded = std::any_of(files.begin(), files.end(), [](const auto& file) {
            return file.count("FileType") && file.at("FileType") == "StartSound" && file.count("FileID") &&
                   file.at("FileID") == "BRIM";
        });
        EXPECT_EQ(recorded, startSoundRecorded);
    };
    const std::string record = " (the file and its record of 26 bytes in the instrument's file list)";
    // Read back through the plug-in: the simulation's own reader carries less than a full device.
    const auto downloaded = [&](const char* name) {
        const Answer answer = ask("Download", {{"filename", name}});
        EXPECT_EQ(answer.code, 0) << answer.message;
        return answer.data;
    };

    // A new device: its record (22 bytes and the FileID) must fit beside the file.
    struct Case
    {
        std::size_t length;
        bool taken;
    };
    const Case cases[] = {{capacity, false}, {capacity - 21, false}, {capacity - 26, true}};
    for (const Case& upload : cases) {
        SCOPED_TRACE(std::to_string(upload.length) + " bytes");
        const Bytes content = Pattern(upload.length, 17);
        auto [exit, printed] = qndSend("Upload", {{"FileType", "StartSound"}, {"FileID", "BRIM"}}, content);
        if (upload.taken) {
            EXPECT_EQ(printed.rfind("code: 0\n", 0), 0u) << printed;
        } else {
            EXPECT_EQ(exit, 1);
            EXPECT_EQ(printed.rfind("code: 44\nmessage: not enough space on the instrument: " +
                                        std::to_string(capacity) + " bytes free, " +
                                        std::to_string(upload.length + 26) + " needed" + record + "\n",
                                    0),
                      0u)
                << printed;
        }
        EXPECT_EQ(downloaded("StartSound.wav"), upload.taken ? content : *startSound);
        freeShown(upload.taken ? 0 : capacity);
    }
    // Full: the list the device would describe itself with no longer fits, and it is
    // listed all the same.
    listed(true);

    // A sound whose record finds no room: the check cannot tell the built-in sound it
    // replaces from a stored one, the device refuses the record, and the upload is undone.
    auto [exit, printed] = qndSend("Upload", {{"FileType", "MulticolorSound"}, {"FileID", "BRIM"}}, Bytes{});
    EXPECT_EQ(exit, 1);
    EXPECT_EQ(printed.rfind("code: 44\nmessage: the instrument's storage is full: 0 bytes free (" +
                                std::to_string(multicolor->size()) +
                                " more if the Multicolor.wav it replaces is stored), 26 needed" + record +
                                "\n",
                            0),
              0u)
        << printed;
    EXPECT_EQ(fetch({"get-file", "Multicolor.wav"}), multicolor);
    EXPECT_EQ(downloaded("StartSound.wav"), Pattern(capacity - 26, 17));
    freeShown(0);
    listed(true);
}

// With no fandeck colour matched, the colour measured is the answer: code 0, its two Lab
// rows and no colour information, the message saying there was no match.
TEST_F(Kl450Commands, AMeasurementWithoutAMatchGivesTheColourMeasured)
{
    ASSERT_NO_FATAL_FAILURE(startWithDevice("E2E-NOMATCH"));
    act(mPath, {"lab", "60", "1", "2", "61", "1", "2"});
    ASSERT_EQ(ask("Calibrate").code, 0);
    const Answer measured = ask("Measure");
    ASSERT_TRUE(measured.received);
    EXPECT_EQ(measured.code, 0);
    EXPECT_EQ(measured.message,
              "no match in the loaded fandecks: the instrument found no fandeck colour for this "
              "measurement; the colour it measured is given");
    ASSERT_EQ(measured.measurements.size(), 1u);
    ASSERT_EQ(measured.measurements[0].colors.size(), 2u);
    EXPECT_EQ(measured.measurements[0].colors[0].values, (std::vector<double>{60, 1, 2}));
    EXPECT_EQ(measured.measurements[0].colors[1].values, (std::vector<double>{61, 1, 2}));

    auto [exit, printed] = qndSend("Measure", {});
    EXPECT_EQ(exit, 0);
    EXPECT_NE(printed.find("measurement 0: Reflective\n  Lab (Ill=A, Obs=10, Aperture=Small): 60 1 2\n"
                           "  Lab (Ill=D65, Obs=10, Aperture=Small): 61 1 2\n"),
              std::string::npos)
        << printed;
    EXPECT_EQ(printed.find("ColorInfo"), std::string::npos) << printed;
}

// What a fandeck match is: each measurement shows the deck and the colour it matched, on
// screen and in -o's file.
TEST_F(Kl450Commands, EveryMatchShowsItsDeckAndColourOnScreenAndInTheFile)
{
    ASSERT_NO_FATAL_FAILURE(startWithDevice("E2E-MATCHES"));
    act(mPath, {"lab", "60", "1", "2", "61", "1", "2"});
    act(mPath, {"multicolor", "GARDEN-DECK", "GT-17", "OTHER-DECK", "OD-4"});
    const std::string out = mFolder + "/measured.out";
    auto [exit, printed] =
        qnd({"send", "-t", "90", "-p", mPath, "-o", out, kDevice, "Calibrate", "+", "Measure"});
    EXPECT_EQ(exit, 0) << printed;
    EXPECT_NE(printed.find(kMatchedText), std::string::npos) << printed;
    EXPECT_EQ(ReadAll(out), kMatchedText);
}

// Everything a chain brought goes to -o's file, each answer's part named, so that a script
// can split it: the measurements and the file list, two downloads apart.
TEST_F(Kl450Commands, AChainsMeasurementsAndDataAreAllWrittenInParts)
{
    ASSERT_NO_FATAL_FAILURE(startWithDevice("E2E-MIXED"));
    act(mPath, {"lab", "60", "1", "2", "61", "1", "2"});
    act(mPath, {"multicolor", "GARDEN-DECK", "GT-17", "OTHER-DECK", "OD-4"});
    const std::string mixed = mFolder + "/mix.out";
    auto [exit, printed] = qnd({"send", "-t", "90", "-p", mPath, "-o", mixed, kDevice, "Calibrate", "+",
                                "Measure", "+", "GetFiles"});
    EXPECT_EQ(exit, 0) << printed;
    const std::vector<OutputPart> parts = SplitParts(ReadAll(mixed));
    ASSERT_EQ(parts.size(), 2u) << ReadAll(mixed);
    EXPECT_EQ(parts[0].kind, "measurements");
    EXPECT_EQ(parts[0].command, "Measure");
    EXPECT_EQ(parts[0].bytes, kMatchedText);
    EXPECT_EQ(parts[1].kind, "data");
    EXPECT_EQ(parts[1].command, "GetFiles");
    EXPECT_EQ(DecodedList(BytesOf(parts[1].bytes)), files());

    const std::string downloads = mFolder + "/downloads.out";
    auto [twice, said] = qnd({"send", "-t", "90", "-p", mPath, "-o", downloads, kDevice, "Download",
                              "filename=StartSound.wav", "+", "Download", "filename=EndSound.wav"});
    EXPECT_EQ(twice, 0) << said;
    const std::vector<OutputPart> downloaded = SplitParts(ReadAll(downloads));
    ASSERT_EQ(downloaded.size(), 2u);
    EXPECT_EQ(BytesOf(downloaded[0].bytes), fetch({"get-file", "StartSound.wav"}));
    EXPECT_EQ(BytesOf(downloaded[1].bytes), fetch({"get-file", "EndSound.wav"}));
    for (const OutputPart& part : downloaded)
        EXPECT_EQ(part.kind + " " + part.command, "data Download");

    // The documented script splits the file as it says, byte for byte.
    const std::string readme = ReadAll(QND_CLIENT_DOC);
    const std::string::size_type open = readme.find("\n  ```python\n");
    ASSERT_NE(open, std::string::npos) << "docs/qnd.md has no Python script";
    const std::string::size_type begin = open + std::string("\n  ```python\n").size();
    const std::string::size_type close = readme.find("\n  ```\n", begin);
    ASSERT_NE(close, std::string::npos);
    std::string script;
    std::istringstream lines(readme.substr(begin, close + 1 - begin));
    for (std::string line; std::getline(lines, line);)
        script += (line.rfind("  ", 0) == 0 ? line.substr(2) : line) + "\n";
    const std::string folder = mFolder + "/split";
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    std::ofstream(folder + "/split.py") << script;
    auto [split, listed] =
        RunProgram("/bin/sh", {"-c", "cd \"$0\" && exec python3 split.py \"$1\" 2>&1", folder, downloads});
    ASSERT_EQ(split, 0) << listed << script;
    EXPECT_EQ(BytesOf(ReadAll(folder + "/part-1")), fetch({"get-file", "StartSound.wav"}));
    EXPECT_EQ(BytesOf(ReadAll(folder + "/part-2")), fetch({"get-file", "EndSound.wav"}));
    EXPECT_EQ(listed.find("part-1: data from Download, "), 0u) << listed;
    EXPECT_NE(listed.find("\npart-2: data from Download, "), std::string::npos) << listed;
}

} // namespace
} // namespace Kl450Test
