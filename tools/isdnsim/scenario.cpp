/*
 * Reads a line-based scenario script and plays it against an Exchange. parseScenario splits each
 * line into words and applies the setup commands (port, controller, manufacturer, serial) to the
 * options at once. Each other known command has its syntax checked and is kept as a step with its
 * line number; an unknown command fails the whole parse. playScenario runs the steps in order on
 * one exchange, remembering the PLCI of the latest ring and the record size just before it, so
 * later steps act on that call. It logs every step, returns false on the first timeout or file
 * error, and `loop` starts the list again.
 */
#include "tools/isdnsim/scenario.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <istream>
#include <optional>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace isdnsim {
namespace {

// Spaces, tabs and carriage returns separate words. A double-quoted word may hold spaces and has
// no escapes, and a # at the start of a word ends the line. Example: ring to 456 uud "hi there"
// gives five words, the last being hi there.
std::vector<std::string> splitWords(const std::string& line, int lineNo) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < line.size()) {
        if (line[i] == ' ' || line[i] == '\t' || line[i] == '\r') {
            ++i;
            continue;
        }
        if (line[i] == '#') break;
        std::string w;
        if (line[i] == '"') {
            size_t end = line.find('"', i + 1);
            if (end == std::string::npos)
                throw std::runtime_error("line " + std::to_string(lineNo) + ": unclosed quote");
            w = line.substr(i + 1, end - i - 1);
            i = end + 1;
        } else {
            while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r')
                w += line[i++];
        }
        words.push_back(w);
    }
    return words;
}

// stoul with base 0 takes decimal, 0x hex and leading-0 octal, and the whole text must be
// consumed: 010 is 8, while 12ab and an empty text fail.
unsigned long number(const std::string& text, int lineNo) {
    try {
        size_t used = 0;
        unsigned long v = std::stoul(text, &used, 0);
        if (used == text.size()) return v;
    } catch (const std::exception&) {
    }
    throw std::runtime_error("line " + std::to_string(lineNo) + ": not a number: " + text);
}

// Accepts seconds from 0 up to, but not including, 86400. Trailing characters, negatives and NaN
// all give the same error.
double seconds(const std::string& text, int lineNo) {
    try {
        size_t used = 0;
        double v = std::stod(text, &used);
        if (used == text.size() && v >= 0 && v < 86400) return v;
    } catch (const std::exception&) {
    }
    throw std::runtime_error("line " + std::to_string(lineNo) + ": not a duration: " + text);
}

// Value following `key` in the words, or `fallback`.
std::string option(const Step& s, const std::string& key, const std::string& fallback = "") {
    // The first match wins, and a key in last position has no value, so it yields the fallback.
    for (size_t i = 0; i + 1 < s.words.size(); ++i)
        if (s.words[i] == key) return s.words[i + 1];
    return fallback;
}

bool flag(const Step& s, const std::string& key) {
    for (auto& w : s.words)
        if (w == key) return true;
    return false;
}

// Two hex digits per byte, read through number() with a 0x prefix; e.g. 0a1B gives 0x0A 0x1B, and
// an empty text gives no bytes.
Bytes hex(const std::string& text, int lineNo) {
    if (text.size() % 2) throw std::runtime_error("line " + std::to_string(lineNo) + ": odd hex");
    Bytes out;
    for (size_t i = 0; i < text.size(); i += 2)
        out.push_back(uint8_t(number("0x" + text.substr(i, 2), lineNo)));
    return out;
}

// G.711 A-law of one linear sample (ITU-T G.711, 13-bit segment coding).
uint8_t alaw(int16_t sample) {
    // Drops 3 bits to reach the 13-bit range, and a negative value becomes its ones'-complement
    // magnitude. seg counts the halvings of pcm>>5 down to zero, capped at 7, and the XOR with
    // 0x55 inverts the even bits. Example: 1000 gives pcm 125 and seg 2, with mant (125>>2)&15 =
    // 15, so 0xAF, which is sent as 0xFA.
    int pcm = sample >> 3;
    uint8_t sign = pcm >= 0 ? 0x80 : 0x00;
    if (pcm < 0) pcm = -pcm - 1;
    int seg = 0;
    for (int v = pcm >> 5; v > 0 && seg < 7; v >>= 1) ++seg;
    uint8_t mant = seg == 0 ? uint8_t((pcm >> 1) & 0x0F) : uint8_t((pcm >> seg) & 0x0F);
    return uint8_t((sign | (seg << 4) | mant) ^ 0x55);
}

// Mirrors the byte so bit 0 becomes bit 7: 0x01 gives 0x80, and 0xFA gives 0x5F.
uint8_t reverseBits(uint8_t b) {
    uint8_t r = 0;
    for (int i = 0; i < 8; ++i)
        if (b & (1 << i)) r |= uint8_t(0x80 >> i);
    return r;
}

// Commands kept as steps to play; port, controller, manufacturer and serial change the options
// while parsing instead.
const std::vector<std::string> kSteps = {"wait",  "ring",      "play", "dtmf", "fax-tone",
                                         "fax",   "save",      "info", "clear-b3", "hangup",
                                         "pause", "drop-link", "loop"};

// The whole file as bytes; nullopt only when it cannot be opened.
std::optional<Bytes> readBytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return std::nullopt;
    return Bytes(std::istreambuf_iterator<char>(f), {});
}

}  // namespace

// Eight thousand samples per second at amplitude 8000. Each sample is A-law coded, then
// bit-reversed; e.g. 0.5 s gives 4000 bytes.
Bytes toneALaw(double secondsLong, double frequency) {
    size_t n = size_t(secondsLong * 8000);
    Bytes out(n);
    for (size_t i = 0; i < n; ++i) {
        double v = 8000.0 * std::sin(2 * M_PI * frequency * double(i) / 8000.0);
        out[i] = reverseBits(alaw(int16_t(v)));
    }
    return out;
}

Scenario parseScenario(std::istream& in) {
    Scenario sc;
    bool firstController = true;
    std::string line;
    int lineNo = 0;
    while (std::getline(in, line)) {
        ++lineNo;
        auto words = splitWords(line, lineNo);
        if (words.empty()) continue;
        Step step{words[0], {words.begin() + 1, words.end()}, lineNo};
        const std::string& cmd = words[0];
        if (cmd == "port") {
            if (step.words.size() != 1)
                throw std::runtime_error("line " + std::to_string(lineNo) + ": port N");
            auto p = number(step.words[0], lineNo);
            if (p > 32767)  // the client keeps the port in a signed short
                throw std::runtime_error("line " + std::to_string(lineNo) + ": port above 32767");
            sc.options.port = uint16_t(p);
        } else if (cmd == "controller") {
            // The first controller line replaces the default single controller and later ones
            // append, so controllers are numbered in file order from 1.
            if (firstController) sc.options.controllers.clear();
            firstController = false;
            Profile pr;
            pr.bChannels = uint16_t(number(option(step, "bchannels", "2"), lineNo));
            // fax no clears bit 4 of the B1, B2 and B3 masks, so the default 0x13 becomes 0x03.
            if (option(step, "fax", "yes") == "no") {
                pr.b1Protocols &= ~0x10u;
                pr.b2Protocols &= ~0x10u;
                pr.b3Protocols &= ~0x10u;
            }
            sc.options.controllers.push_back(pr);
        } else if (cmd == "manufacturer") {
            sc.options.manufacturer = step.words.empty() ? "" : step.words[0];
        } else if (cmd == "serial") {
            sc.options.serial = step.words.empty() ? "" : step.words[0];
        } else if (std::find(kSteps.begin(), kSteps.end(), cmd) != kSteps.end()) {
            // The step checks only reject bad syntax before anything is played; the values are
            // parsed again when the step runs.
            if (cmd == "wait") {
                static const std::vector<std::string> events = {"listen", "alert", "answer",
                                                                "connected", "cleared"};
                if (step.words.empty() ||
                    std::find(events.begin(), events.end(), step.words[0]) == events.end())
                    throw std::runtime_error("line " + std::to_string(lineNo) +
                                             ": wait listen|alert|answer|connected|cleared");
                // Only validated here; the result is discarded.
                seconds(option(step, "timeout", "30"), lineNo);
            }
            if (cmd == "ring") {
                if (option(step, "to").empty())
                    throw std::runtime_error("line " + std::to_string(lineNo) +
                                             ": ring ... to NUMBER");
                number(option(step, "cip", "1"), lineNo);
            }
            // pause without a duration passes an empty text, which seconds() rejects.
            if (cmd == "pause") seconds(step.words.empty() ? "" : step.words[0], lineNo);
            if (cmd == "play" && step.words.empty())
                throw std::runtime_error("line " + std::to_string(lineNo) +
                                         ": play FILE | play tone S");
            if (cmd == "fax-tone" && (step.words.size() != 1 ||
                                      (step.words[0] != "calling" && step.words[0] != "answer")))
                throw std::runtime_error("line " + std::to_string(lineNo) +
                                         ": fax-tone calling|answer");
            if ((cmd == "fax" || cmd == "save") && step.words.empty())
                throw std::runtime_error("line " + std::to_string(lineNo) + ": " + cmd +
                                         " FILE");
            if (cmd == "fax") {
                // The page count is checked against 0xFFFF here because playing it truncates to 16
                // bits.
                if (number(option(step, "pages", "0"), lineNo) > 0xFFFF)
                    throw std::runtime_error("line " + std::to_string(lineNo) +
                                             ": pages above 65535");
                std::string res = option(step, "resolution", "fine");
                if (res != "fine" && res != "normal")
                    throw std::runtime_error("line " + std::to_string(lineNo) +
                                             ": resolution fine|normal");
            }
            sc.steps.push_back(step);
        } else {
            throw std::runtime_error("line " + std::to_string(lineNo) + ": unknown command " + cmd);
        }
    }
    return sc;
}

bool playScenario(Exchange& ex, const Scenario& sc, std::ostream& log) {
    uint32_t plci = 0;
    // Lets wait alert and wait answer ignore messages recorded before the latest ring.
    size_t mark = 0;  // record index at the last ring
    for (size_t i = 0; i < sc.steps.size(); ++i) {
        const Step& s = sc.steps[i];
        log << "isdnsim: line " << s.line << ": " << s.command;
        for (auto& w : s.words) log << ' ' << w;
        log << std::endl;
        // Every step reads a timeout option, 30 s by default; e.g. 1.5 gives 1500 ms, and a bad
        // value throws here.
        auto timeout =
            std::chrono::milliseconds(long(1000 * seconds(option(s, "timeout", "30"), s.line)));
        if (s.command == "wait") {
            const std::string& what = s.words[0];
            bool ok = false;
            if (what == "listen") {
                ok = ex.waitFor(CAPI_LISTEN, CAPI_REQ, 0, timeout) != nullptr;
            } else if (what == "alert") {
                ok = ex.waitFor(
                         [&](const Message& m) {
                             // Only messages from the mark on whose address, cut to 16 bits,
                             // equals the rung PLCI match, so another call's ALERT_REQ does not
                             // count.
                             return m.command() == CAPI_ALERT && m.subcommand() == CAPI_REQ &&
                                    (m.address() & 0xFFFF) == plci;
                         },
                         mark, timeout) != nullptr;
            } else if (what == "answer") {
                ok = ex.waitFor(
                         [&](const Message& m) {
                             return m.command() == CAPI_CONNECT && m.subcommand() == CAPI_RESP &&
                                    (m.address() & 0xFFFF) == plci;
                         },
                         mark, timeout) != nullptr;
            } else if (what == "connected") {
                // connected means the B3 link is up, and cleared means the call reached Cleared;
                // both poll callState().
                ok = ex.waitUntil([&] { return ex.callState(plci) == CallState::B3Up; }, timeout);
            } else if (what == "cleared") {
                ok =
                    ex.waitUntil([&] { return ex.callState(plci) == CallState::Cleared; }, timeout);
            }
            if (!ok) {
                log << "isdnsim: line " << s.line << ": timed out waiting for " << what
                    << std::endl;
                return false;
            }
        } else if (s.command == "ring") {
            CallSetup setup;
            std::string from = option(s, "from", "0301234567");
            if (from == "none")
                setup.calling.reset();
            else
                setup.calling = from;
            if (flag(s, "restricted")) setup.callingPresentation = 0xA0;
            setup.called = option(s, "to");
            setup.cip = uint16_t(number(option(s, "cip", "1"), s.line));
            setup.controller = unsigned(number(option(s, "controller", "1"), s.line));
            std::string uud = option(s, "uud");
            setup.userUserData.assign(uud.begin(), uud.end());
            // The mark is taken before ringing, so the application's answers to this call are
            // recorded at or after it.
            mark = ex.messageCount();
            plci = ex.ring(setup);
            if (plci == 0) {
                // An application switched off for a while: the call waits for it to listen.
                log << "isdnsim: line " << s.line << ": nobody listens for this call yet"
                    << std::endl;
                // The assignment inside the lambda rings again on each poll round until ring()
                // returns a nonzero PLCI or the timeout passes.
                ex.waitUntil([&] { return (plci = ex.ring(setup)) != 0; }, timeout);
            }
            if (plci == 0) {
                log << "isdnsim: line " << s.line << ": nobody listens for this call" << std::endl;
                return false;
            }
        } else if (s.command == "play") {
            Bytes audio;
            if (s.words[0] == "tone") {
                // play tone S gives S seconds of tone, 1 s when S is missing.
                audio = toneALaw(seconds(s.words.size() > 1 ? s.words[1] : "1", s.line));
            } else {
                auto file = readBytes(s.words[0]);
                if (!file) {
                    log << "isdnsim: line " << s.line << ": cannot read " << s.words[0]
                        << std::endl;
                    return false;
                }
                audio = std::move(*file);
            }
            // The audio is queued as blocks of the default 160 bytes.
            ex.sendData(plci, audio);
        } else if (s.command == "dtmf") {
            ex.sendDtmf(plci, s.words.empty() ? "" : s.words[0]);
        } else if (s.command == "fax-tone") {
            ex.sendFaxTone(plci, s.words[0] == "calling" ? FaxTone::Calling : FaxTone::Answer);
        } else if (s.command == "fax") {
            FaxDocument fax;
            auto sff = readBytes(s.words[0]);
            if (!sff) {
                log << "isdnsim: line " << s.line << ": cannot read " << s.words[0] << std::endl;
                return false;
            }
            fax.sff = std::move(*sff);
            // Without pages, the count is left to the SFF document header.
            if (!option(s, "pages").empty())
                fax.pages = uint16_t(number(option(s, "pages"), s.line));
            fax.highResolution = option(s, "resolution", "fine") == "fine";
            fax.stationId = option(s, "station", fax.stationId);
            // stay keeps the call up after the fax.
            fax.hangUpAfter = !flag(s, "stay");
            ex.sendFax(plci, std::move(fax));
        } else if (s.command == "save") {
            if (!ex.saveReceived(plci, s.words[0])) {
                log << "isdnsim: line " << s.line << ": cannot write " << s.words[0] << std::endl;
                return false;
            }
        } else if (s.command == "info") {
            ex.sendInfo(plci, uint16_t(number(s.words.empty() ? "0" : s.words[0], s.line)));
        } else if (s.command == "clear-b3") {
            // An absent ncpi option gives an empty hex text, so no NCPI bytes.
            ex.clearB3(plci, uint16_t(number(option(s, "reason", "0"), s.line)),
                       hex(option(s, "ncpi"), s.line));
        } else if (s.command == "hangup") {
            ex.hangUp(plci, uint16_t(number(option(s, "reason", "0x3490"), s.line)));
        } else if (s.command == "pause") {
            std::this_thread::sleep_for(
                std::chrono::milliseconds(long(1000 * seconds(s.words[0], s.line))));
        } else if (s.command == "drop-link") {
            ex.dropLink();
        } else if (s.command == "loop") {
            // i becomes the largest size_t, so the loop's ++i wraps to 0 and play starts again
            // from the first step. The plci and mark of the last ring carry over.
            i = size_t(-1);
        }
    }
    return true;
}

}  // namespace isdnsim
