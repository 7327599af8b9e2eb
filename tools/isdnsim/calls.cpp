// The simulated exchange's network side of calls: what it answers to each CAPI request of the
// application, the calls it rings, the line audio and faxes it sends and the clearing.
//
// Guarantees: every function here runs under Exchange::mu_; a call whose application has gone
// (app == nullptr) is never sent to; a message for an unknown PLCI or NCCI is confirmed with
// 0x2002 or ignored, never trusted.
#include <algorithm>
#include <fstream>

#include "tools/isdnsim/exchange_state.h"

namespace isdnsim {
namespace {

// Reads the little-endian 16-bit value at bytes 8 and 9, low byte first; e.g. bytes 0x03, 0x01
// give 259. Anything shorter than 10 bytes counts as 0 pages. finishFax uses this only when the
// document gives no page count of its own.
uint16_t sffPageCount(const Bytes& sff) {
    return sff.size() >= 10 ? uint16_t(sff[8] | (sff[9] << 8)) : 0;
}

// Only a composed B protocol carries the three layers. Any other choice yields an empty BProtocols
// ({}).
BProtocols chosenProtocols(const _cmsg& c) {
    if (c.BProtocol != CAPI_COMPOSE) return {};
    return {c.B1protocol, c.B2protocol, c.B3protocol};
}
}  // namespace

// The call is looked up by the low 16 bits of the address, so a PLCI and an NCCI of the same call
// both find it. Each case checks the subcommand itself; unhandled pairs are ignored without a
// reply.
void Exchange::react(App& app, const Message& m) {
    const _cmsg& c = m.cmsg;
    Call* call = callOf(m.address());
    auto sub = c.Subcommand;
    switch (c.Command) {
        case CAPI_LISTEN:
            if (sub != CAPI_REQ) break;
            // Controllers are numbered from 1, so 0 and anything past the configured count are
            // refused. ring reads the stored CIP mask (the pair's second member) for this
            // controller.
            if (m.address() == 0 || m.address() > opt_.controllers.size()) {
                confirm(app, m, 0x2002);
                break;
            }
            app.listen[m.address()] = {c.InfoMask, c.CIPmask};
            confirm(app, m, 0);
            break;
        case CAPI_ALERT:
            if (sub != CAPI_REQ) break;
            // ALERT only moves a Ringing call forward. A known call in any other state is left
            // alone but still confirmed with 0.
            if (call && call->state == CallState::Ringing) call->state = CallState::Alerted;
            confirm(app, m, call ? 0 : 0x2002);
            break;
        case CAPI_CONNECT:
            if (sub == CAPI_RESP) {
                if (!call) break;
                // A rejected call is cleared from the network side at once with the configured
                // reason; the application's DISCONNECT_RESP then marks it Cleared.
                if (c.Reject != 0) {
                    call->state = CallState::Clearing;
                    indicate(app, CAPI_DISCONNECT, call->plci,
                             [&](_cmsg& d) { d.Reason = opt_.rejectReason; });
                    break;
                }
                call->state = CallState::Active;
                call->protocols = chosenProtocols(c);
                indicate(app, CAPI_CONNECT_ACTIVE, call->plci, {});
            } else if (sub == CAPI_REQ) {
                // The controller sits in the low seven bits of the address.
                unsigned controller = m.address() & 0x7F;
                if (controller == 0 || controller > opt_.controllers.size()) {
                    confirm(app, m, 0x2002);
                    break;
                }
                // A configured info above 0xFF fails the request without creating a call. Values
                // up to 0xFF go into the confirmation of a call that is created anyway.
                if (opt_.connectConfInfo > 0xFF) {
                    confirm(app, m, opt_.connectConfInfo);
                    break;
                }
                auto fresh = std::make_unique<Call>();
                fresh->app = &app;
                fresh->plci = newPlci(controller);
                fresh->incoming = false;
                fresh->protocols = chosenProtocols(c);
                uint32_t plci = fresh->plci;
                calls_[plci] = std::move(fresh);
                // lastOutgoingCall reports this PLCI.
                lastOutgoing_ = plci;
                confirm(app, m, opt_.connectConfInfo, [&](_cmsg& d) { d.adr.adrPLCI = plci; });
                // With a service centre configured, the call is either cleared at once with its
                // clearReason or left as created. answerOutgoing is then not consulted.
                if (opt_.serviceCentre) {
                    if (const auto reason = opt_.serviceCentre->clearReason) {
                        calls_[plci]->state = CallState::Clearing;
                        indicate(app, CAPI_DISCONNECT, plci, [&](_cmsg& d) { d.Reason = *reason; });
                    }
                    break;
                }
                // Otherwise the far end answers at once only if answerOutgoing is set.
                if (opt_.answerOutgoing) {
                    calls_[plci]->state = CallState::Active;
                    indicate(app, CAPI_CONNECT_ACTIVE, plci, {});
                }
            }
            break;
        case CAPI_CONNECT_ACTIVE:
            // Once the application has acknowledged an incoming call's activation, the exchange
            // offers the B3 link itself. The ncci == 0 test keeps a repeated response from
            // offering a second link.
            if (sub == CAPI_RESP && call && call->incoming && opt_.b3OnIncoming &&
                call->ncci == 0)
                bringUpB3(*call);
            break;
        case CAPI_CONNECT_B3:
            if (sub == CAPI_REQ) {
                if (!call) {
                    confirm(app, m, 0x2002);
                    break;
                }
                // An application-initiated link gets a new NCCI and is reported active right after
                // the confirmation, without a CONNECT_B3_RESP.
                call->newNcci();
                uint32_t ncci = call->ncci;
                confirm(app, m, 0, [&](_cmsg& d) { d.adr.adrNCCI = ncci; });
                b3Active(*call);
            } else if (sub == CAPI_RESP && call && call->ncci != 0 && m.address() == call->ncci) {
                // Only the link the exchange offered: a test may forge indications of its own.
                if (c.Reject == 0) {
                    b3Active(*call);
                } else {
                    // The NCCI is forgotten before the indication, so later messages for it no
                    // longer match the call.
                    uint32_t ncci = call->ncci;
                    call->ncci = 0;
                    indicate(app, CAPI_DISCONNECT_B3, ncci, {});
                }
            }
            break;
        case CAPI_CONNECT_B3_ACTIVE:
            // A late response to a link already cleared (the far end may clear at once).
            if (sub == CAPI_RESP && call && call->ncci != 0 && m.address() == call->ncci) {
                // Data flows only after this response. B3Up lets startFax queue a waiting fax and
                // lets pump send it.
                call->state = CallState::B3Up;
                startFax(*call);
                pump(*call);
            }
            break;
        case CAPI_DATA_B3:
            if (sub == CAPI_REQ) {
                // Bytes are recorded whatever the call state, so receivedData holds everything
                // sent for a known call.
                if (call) call->received.insert(call->received.end(), m.data.begin(), m.data.end());
                uint16_t handle = c.DataHandle;
                bool onLine = call && call->state == CallState::B3Up;
                // Each block occupies the line for lineTime(size), starting at the later of now
                // and the end of the previous block. Its confirmation waits in confirms until
                // then, and confirmDue sends it. E.g. if lineTime of 100 bytes is 10 ms, two such
                // blocks arriving together are confirmed at now+10 ms and now+20 ms.
                if (opt_.linePace && onLine) {
                    auto now = Clock::now();
                    call->lineFree = std::max(call->lineFree, now) + call->lineTime(m.data.size());
                    call->confirms.push_back({call->lineFree, m.number(), m.address(), handle});
                    break;
                }
                // Unpaced, or the link not up: confirmed at once, with 0x2002 unless the call is
                // B3Up.
                confirm(app, m, onLine ? 0 : 0x2002, [&](_cmsg& d) { d.DataHandle = handle; });
            } else if (sub == CAPI_RESP && call) {
                // A response frees one slot of the application's window, so pump may send the next
                // queued block.
                if (call->outstanding > 0) --call->outstanding;
                pump(*call);
            }
            break;
        case CAPI_DISCONNECT_B3:
            if (sub == CAPI_REQ) {
                // A known call without an NCCI gets a success confirmation but no DISCONNECT_B3
                // indication.
                confirm(app, m, call ? 0 : 0x2002);
                if (!call || call->ncci == 0) break;
                uint32_t ncci = dropB3(*call);
                indicate(app, CAPI_DISCONNECT_B3, ncci, {});
            }
            break;
        case CAPI_DISCONNECT:
            if (sub == CAPI_REQ) {
                confirm(app, m, call ? 0 : 0x2002);
                if (!call) break;
                // Any link is dropped without a DISCONNECT_B3 indication before the network
                // answers with DISCONNECT reason 0.
                dropB3(*call);
                call->state = CallState::Clearing;
                indicate(app, CAPI_DISCONNECT, call->plci, [](_cmsg& d) { d.Reason = 0; });
            } else if (sub == CAPI_RESP && call) {
                // Only the response makes a call Cleared, which lets newPlci reuse its PLCI.
                dropB3(*call);
                call->state = CallState::Cleared;
            }
            break;
        case CAPI_FACILITY:
            if (sub == CAPI_REQ) {
                // Every selector gets the same parameter. Being static, the pointer stays valid
                // while sendMessage encodes it.
                static unsigned char dtmfConf[] = {2, 0, 0};
                uint16_t selector = c.FacilitySelector;
                confirm(app, m, 0, [&](_cmsg& d) {
                    d.FacilitySelector = selector;
                    d.FacilityConfirmationParameter = dtmfConf;
                });
            }
            break;
        case CAPI_INFO:
            // INFO requests are accepted for any address, even without a call.
            if (sub == CAPI_REQ) confirm(app, m, 0);
            break;
        case CAPI_SELECT_B_PROTOCOL:
            if (sub != CAPI_REQ) break;
            // Only between B3 links: the far end brings the new link up, as after an answer.
            if (!call || call->ncci != 0 || call->state != CallState::Active) {
                // An unknown call gets 0x2002. A known call that is not Active, or still has a
                // link, gets 0x2001.
                confirm(app, m, call ? 0x2001 : 0x2002);
                break;
            }
            call->protocols = chosenProtocols(c);
            confirm(app, m, 0);
            // For incoming calls the exchange then offers the new link itself, as it does after
            // CONNECT_ACTIVE_RESP.
            if (call->incoming && opt_.b3OnIncoming) bringUpB3(*call);
            break;
        default:
            break;
    }
}

// The confirmation reuses the request's command, message number and address so the application can
// match it. fill runs after Info is set and may add fields.
void Exchange::confirm(App& app, const Message& req, uint16_t info,
                       const std::function<void(_cmsg&)>& fill) {
    _cmsg d;
    capi_cmsg_header(&d, app.applId, req.command(), CAPI_CONF, req.number(), req.address());
    d.Info = info;
    if (fill) fill(d);
    sendMessage(app, d);
}

// Indications take fresh numbers from nextNumber_, a counter also used by pump.
void Exchange::indicate(App& app, uint8_t command, uint32_t address,
                        const std::function<void(_cmsg&)>& fill) {
    _cmsg d;
    capi_cmsg_header(&d, app.applId, command, CAPI_IND, nextNumber_++, address);
    if (fill) fill(d);
    sendMessage(app, d);
}

// Sends queued blocks as DATA_B3 indications while the application's window has room. outstanding
// counts unanswered indications, and each DATA_B3_RESP lowers it. Every run ends in finishFax, so
// a fax completes on the first pump that finds all its blocks answered. changed_ then wakes any
// waiter.
void Exchange::pump(Call& call) {
    if (!call.app || call.state != CallState::B3Up) return;
    auto now = Clock::now();
    while (!call.queue.empty() && call.outstanding < call.app->window) {
        if (opt_.linePace) {
            // A paced block waits until nextSend, and tick retries it later. After an idle gap
            // longer than kIdleLine the schedule restarts at now, so a stale nextSend cannot
            // release a burst of back-to-back blocks.
            if (call.nextSend > now) break;
            if (now - call.nextSend > kIdleLine) call.nextSend = now;
            call.nextSend += call.lineTime(call.queue.front().size());
        }
        Bytes block = std::move(call.queue.front());
        call.queue.pop_front();
        ++call.outstanding;
        uint16_t handle = call.handle++;
        _cmsg d;
        capi_cmsg_header(&d, call.app->applId, CAPI_DATA_B3, CAPI_IND, nextNumber_++, call.ncci);
        d.DataLength = uint16_t(block.size());
        d.DataHandle = handle;
        sendMessage(*call.app, d, block);
    }
    finishFax(call);
    changed_.notify_all();
}

void Exchange::bringUpB3(Call& call) {
    // The link comes up only when the application answers CONNECT_B3 with an accepting response.
    call.newNcci();
    indicate(*call.app, CAPI_CONNECT_B3, call.ncci, {});
}

void Exchange::b3Active(Call& call) {
    Bytes ncpiS;
    // Only T.30 links carry NCPI. Without a fax document the defaults are high resolution, an
    // empty station id and page count 0. If ncpiS stays empty, no NCPI is set.
    if (call.protocols.b3 == kT30) {
        bool high = call.fax ? call.fax->highResolution : true;
        std::string id = call.fax ? call.fax->stationId : std::string();
        ncpiS = capiStruct(faxNcpi(kFaxBitRate, high, 0, id));
    }
    indicate(*call.app, CAPI_CONNECT_B3_ACTIVE, call.ncci, [&](_cmsg& d) {
        if (!ncpiS.empty()) d.NCPI = ncpiS.data();
    });
}

uint32_t Exchange::dropB3(Call& call) {
    // Waiting paced confirmations are all sent first, so every DATA_B3_REQ is confirmed before the
    // link goes. Queued outgoing blocks are discarded. The old NCCI (0 if none) is returned for
    // the caller's DISCONNECT_B3 indication.
    confirmDue(call, true);
    uint32_t ncci = call.ncci;
    call.ncci = 0;
    call.queue.clear();
    call.outstanding = 0;
    call.faxFlowing = false;
    if (call.state == CallState::B3Up) call.state = CallState::Active;
    return ncci;
}

void Exchange::startFax(Call& call) {
    // Queues a document only once, and only on an up link with T.30 on all three layers. Otherwise
    // it returns, and a later CONNECT_B3_ACTIVE_RESP calls it again.
    if (!call.fax || call.faxFlowing || call.state != CallState::B3Up ||
        call.protocols != BProtocols{kT30, kT30, kT30})
        return;
    const Bytes& sff = call.fax->sff;
    // A blockLength of 0 counts as 1. E.g. a 2500-byte SFF with blockLength 1024 gives blocks of
    // 1024, 1024 and 452. An empty SFF queues nothing but still sets faxFlowing, so the next pump
    // finishes it at once.
    size_t block = std::max<size_t>(1, call.fax->blockLength);
    for (size_t off = 0; off < sff.size(); off += block)
        call.queue.emplace_back(sff.begin() + std::ptrdiff_t(off),
                                sff.begin() + std::ptrdiff_t(std::min(sff.size(), off + block)));
    call.faxFlowing = true;
}

void Exchange::finishFax(Call& call) {
    // Acts only once every fax block is sent and answered. dropB3 then resets faxFlowing, so later
    // pumps return here at once.
    if (!call.faxFlowing || !call.queue.empty() || call.outstanding != 0 || !call.app) return;
    FaxDocument fax = std::move(*call.fax);
    call.fax.reset();
    call.faxDone = true;
    Bytes ncpiS = capiStruct(faxNcpi(kFaxBitRate, fax.highResolution,
                                     fax.pages.value_or(sffPageCount(fax.sff)), fax.stationId));
    uint32_t ncci = dropB3(call);
    indicate(*call.app, CAPI_DISCONNECT_B3, ncci, [&](_cmsg& d) {
        d.Reason_B3 = fax.reasonB3;
        d.NCPI = ncpiS.data();
    });
    // With hangUpAfter, the call is also cleared with reason 0x3490 after the link indication.
    if (!fax.hangUpAfter) return;
    call.state = CallState::Clearing;
    indicate(*call.app, CAPI_DISCONNECT, call.plci, [](_cmsg& d) { d.Reason = 0x3490; });
}

void Exchange::confirmDue(Call& call, bool all) {
    auto now = Clock::now();
    // due never decreases along the queue, since each entry is the running lineFree, so stopping
    // at the first undue entry is enough. Entries of a call whose application is gone are dropped
    // unsent.
    while (!call.confirms.empty() && (all || call.confirms.front().due <= now)) {
        Call::PendingConfirm p = call.confirms.front();
        call.confirms.pop_front();
        if (!call.app) continue;
        _cmsg d;
        capi_cmsg_header(&d, call.app->applId, CAPI_DATA_B3, CAPI_CONF, p.number, p.address);
        d.Info = 0;
        d.DataHandle = p.handle;
        sendMessage(*call.app, d);
    }
}

void Exchange::tick() {
    // Without pacing nothing is ever deferred, so there is nothing to do.
    if (!opt_.linePace) return;
    for (auto& [plci, call] : calls_) {
        confirmDue(*call, false);
        pump(*call);
    }
}

// Returns the milliseconds until the earliest due confirmation or paced send, or -1 if nothing
// waits or pacing is off. The wait is rounded up so it does not end before the deadline, then
// clamped to 0..1000; e.g. 2.3 ms gives 3, and a passed deadline gives 0.
int Exchange::pollTimeout() const {
    if (!opt_.linePace) return -1;
    std::optional<Clock::time_point> next;
    auto consider = [&](Clock::time_point t) {
        if (!next || t < *next) next = t;
    };
    for (auto& [plci, call] : calls_) {
        if (!call->app) continue;
        if (!call->confirms.empty()) consider(call->confirms.front().due);
        // Mirrors pump's conditions: a full window or an empty queue waits for a response, not for
        // time.
        if (call->state == CallState::B3Up && !call->queue.empty() &&
            call->outstanding < call->app->window)
            consider(call->nextSend);
    }
    if (!next) return -1;
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()).count();
    return int(std::clamp<int64_t>(wait, 0, 1000));
}

Exchange::Call* Exchange::callOf(uint32_t address) {
    // E.g. NCCI 0x00010201 and PLCI 0x0201 both look up key 0x0201.
    auto it = calls_.find(address & 0xFFFF);
    return it == calls_.end() ? nullptr : it->second.get();
}

const Exchange::Call* Exchange::callOf(uint32_t address) const {
    auto it = calls_.find(address & 0xFFFF);
    return it == calls_.end() ? nullptr : it->second.get();
}

// The controller goes in the low byte and nextPlci_ in the second; the counter cycles 1..255 and
// skips 0. E.g. controller 1 with nextPlci_ 7 gives 0x0701. A Cleared call at that PLCI is
// replaced when the caller stores the new one. After 255 taken slots, controller | 0xFF00 is
// returned.
uint32_t Exchange::newPlci(unsigned controller) {
    for (int tries = 0; tries < 255; ++tries) {
        uint32_t plci = controller | (uint32_t(nextPlci_) << 8);
        nextPlci_ = uint8_t(nextPlci_ == 255 ? 1 : nextPlci_ + 1);
        auto it = calls_.find(plci);
        if (it == calls_.end() || it->second->state == CallState::Cleared) return plci;
    }
    return controller | 0xFF00;
}

uint32_t Exchange::ring(const CallSetup& setup) {
    std::lock_guard lock(mu_);
    App* target = nullptr;
    // Offers the call to the first open connection listening on the controller whose CIP mask
    // accepts it: bit 0 accepts any CIP, otherwise bit cip for cip below 32. E.g. cip 4 matches
    // mask 0x10. Returns 0 when nobody accepts it.
    for (auto& c : conns_) {
        auto it = c->listen.find(setup.controller);
        if (c->fd < 0 || it == c->listen.end()) continue;
        uint32_t mask = it->second.second;
        if ((mask & 1) || (setup.cip < 32 && (mask & (1u << setup.cip)))) {
            target = c.get();
            break;
        }
    }
    if (!target) return 0;
    auto call = std::make_unique<Call>();
    call->app = target;
    call->plci = newPlci(setup.controller);
    uint32_t plci = call->plci;
    calls_[plci] = std::move(call);

    // The called number gets a leading 0x80 byte, and the calling number its type and presentation
    // bytes. Without a calling number an empty struct (length 0) goes out. These buffers outlive
    // indicate, so the pointers in d stay valid while it is encoded.
    Bytes called{0x80};
    called.insert(called.end(), setup.called.begin(), setup.called.end());
    Bytes calledS = capiStruct(called);
    Bytes callingS{0};
    if (setup.calling) {
        Bytes calling{setup.callingType, setup.callingPresentation};
        calling.insert(calling.end(), setup.calling->begin(), setup.calling->end());
        callingS = capiStruct(calling);
    }
    Bytes uudS = capiStruct(setup.userUserData);
    indicate(*target, CAPI_CONNECT, plci, [&](_cmsg& d) {
        d.CIPValue = setup.cip;
        d.CalledPartyNumber = calledS.data();
        d.CallingPartyNumber = callingS.data();
        if (!setup.userUserData.empty()) d.Useruserdata = uudS.data();
    });
    changed_.notify_all();
    return plci;
}

bool Exchange::sendData(uint32_t plci, const Bytes& bytes, size_t blockLength) {
    std::lock_guard lock(mu_);
    Call* call = callOf(plci);
    // A blockLength of 0 is refused. E.g. 10 bytes with blockLength 4 become blocks of 4, 4 and 2.
    // Blocks wait in the queue until the call is B3Up.
    if (!call || !call->app || blockLength == 0) return false;
    for (size_t off = 0; off < bytes.size(); off += blockLength) {
        size_t n = std::min(blockLength, bytes.size() - off);
        call->queue.emplace_back(bytes.begin() + off, bytes.begin() + off + n);
    }
    pump(*call);
    wake();
    return true;
}

bool Exchange::sendDtmf(uint32_t plci, const std::string& digits) {
    std::lock_guard lock(mu_);
    Call* call = callOf(plci);
    if (!call || !call->app) return false;
    Bytes param = capiStruct(Bytes(digits.begin(), digits.end()));
    // The digits go to the NCCI while a link exists, else to the PLCI.
    indicate(*call->app, CAPI_FACILITY, call->ncci ? call->ncci : call->plci, [&](_cmsg& d) {
        d.FacilitySelector = 1;
        d.FacilityIndicationParameter = param.data();
    });
    return true;
}

bool Exchange::sendFaxTone(uint32_t plci, FaxTone tone) {
    // Tones are sent as the one-character digit strings "X" or "Y".
    return sendDtmf(plci, tone == FaxTone::Calling ? "X" : "Y");
}

bool Exchange::sendFax(uint32_t plci, FaxDocument fax) {
    std::lock_guard lock(mu_);
    Call* call = callOf(plci);
    // Refused while a fax is flowing. Otherwise any waiting document is replaced and faxDone
    // cleared. Sending starts at once if the link is already up.
    if (!call || !call->app || call->faxFlowing) return false;
    call->fax = std::move(fax);
    call->faxDone = false;
    startFax(*call);
    pump(*call);
    wake();
    return true;
}

bool Exchange::sendInfo(uint32_t plci, uint16_t infoNumber, const Bytes& element) {
    std::lock_guard lock(mu_);
    Call* call = callOf(plci);
    if (!call || !call->app) return false;
    Bytes elementS = capiStruct(element);
    indicate(*call->app, CAPI_INFO, call->plci, [&](_cmsg& d) {
        d.InfoNumber = infoNumber;
        d.InfoElement = elementS.data();
    });
    return true;
}

bool Exchange::clearB3(uint32_t plci, uint16_t reasonB3, const Bytes& ncpi) {
    std::lock_guard lock(mu_);
    Call* call = callOf(plci);
    if (!call || !call->app || call->ncci == 0) return false;
    Bytes ncpiS = capiStruct(ncpi);
    // An empty ncpi leaves NCPI unset.
    uint32_t ncci = dropB3(*call);
    indicate(*call->app, CAPI_DISCONNECT_B3, ncci, [&](_cmsg& d) {
        d.Reason_B3 = reasonB3;
        if (!ncpi.empty()) d.NCPI = ncpiS.data();
    });
    return true;
}

bool Exchange::hangUp(uint32_t plci, uint16_t reason) {
    std::lock_guard lock(mu_);
    Call* call = callOf(plci);
    if (!call || !call->app) return false;
    // Any link is cleared first with its own indication. The call then waits for the
    // DISCONNECT_RESP that marks it Cleared.
    if (call->ncci != 0) {
        uint32_t ncci = dropB3(*call);
        indicate(*call->app, CAPI_DISCONNECT_B3, ncci, {});
    }
    call->state = CallState::Clearing;
    indicate(*call->app, CAPI_DISCONNECT, call->plci, [&](_cmsg& d) { d.Reason = reason; });
    return true;
}

std::optional<CallState> Exchange::callState(uint32_t plci) const {
    std::lock_guard lock(mu_);
    const Call* call = callOf(plci);
    if (!call) return std::nullopt;
    return call->state;
}

uint32_t Exchange::ncciOf(uint32_t plci) const {
    std::lock_guard lock(mu_);
    const Call* call = callOf(plci);
    return call ? call->ncci : 0;
}

Bytes Exchange::receivedData(uint32_t plci) const {
    std::lock_guard lock(mu_);
    const Call* call = callOf(plci);
    return call ? call->received : Bytes{};
}

bool Exchange::saveReceived(uint32_t plci, const std::string& path) const {
    Bytes data;
    {
        std::lock_guard lock(mu_);
        const Call* call = callOf(plci);
        if (!call) return false;
        // The data is copied under the lock and written outside it. Returns false for an unknown
        // call or a failed write or flush; an empty record still truncates the file.
        data = call->received;
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    return bool(out.flush());
}

std::optional<BProtocols> Exchange::protocols(uint32_t plci) const {
    std::lock_guard lock(mu_);
    const Call* call = callOf(plci);
    if (!call) return std::nullopt;
    return call->protocols;
}

bool Exchange::faxDone(uint32_t plci) const {
    std::lock_guard lock(mu_);
    const Call* call = callOf(plci);
    // Set by finishFax and reset by sendFax.
    return call && call->faxDone;
}

size_t Exchange::pendingData(uint32_t plci) const {
    std::lock_guard lock(mu_);
    const Call* call = callOf(plci);
    // Queued blocks plus indications awaiting a response.
    return call ? call->queue.size() + call->outstanding : 0;
}

uint32_t Exchange::lastOutgoingCall() const {
    std::lock_guard lock(mu_);
    return lastOutgoing_;
}

}  // namespace isdnsim
