/*
 * Glues the call ring to its list, saver and log writer. The list's save hook starts a ring save,
 * load seeds the saver with the file image, and takeNew keeps the list rows in step with the slot
 * it overwrites.
 */
#include "client/call_history.h"

#include "client/text_log.h"
#include "settings/option_bits.h"

namespace orvelin::client {

// config_ is declared first, so ring_ and the writers read the moved-in copy, not the emptied
// parameter.
CallHistory::CallHistory(Config config)
    : config_(std::move(config)),
      ring_(config_.maxCalls),
      list_(ring_, {.queueToClients = config_.queueToClients,
                    .saveRing = [this] { startSave(); },
                    .findMsnIndex = {}}),
      saver_(callTablePath(config_.programDir), config_.log),
      logWriter_(textLogPath(config_.programDir), config_.log) {}

CallHistory::~CallHistory() {
    flush();
}

void CallHistory::load() {
    std::vector<std::uint8_t> image;
    if (!loadCallTable(callTablePath(config_.programDir), ring_, config_.log, image)) {
        startSave();
    } else if (!image.empty()) {
        // The file is the ring: the first save after start-up writes only what changed.
        saver_.adopt(ring_, std::move(image));
    }
    list_.setLongDate(settings::HasOption(options(), settings::OptionBits::LongDate));
    list_.rebuild();
}

TCallRecord& CallHistory::takeNew(const ArrivalTime& arrival) {
    // Its row goes with it, wherever a removal left it in the list.
    const std::uint32_t displaced = ring_.size() ? ring_.at(ring_.head()).id : 0;
    TCallRecord& record =
        ring_.takeNew(arrival, OverwritePolicy::fromOptions(options()), config_.programDir);
    if (displaced != 0) list_.removeRow(displaced);
    return record;
}

void CallHistory::addCallRow(const TCallRecord& record) {
    // Re-read for each row, so an options change applies to rows added from then on.
    list_.setLongDate(settings::HasOption(options(), settings::OptionBits::LongDate));
    list_.addCallRow(record);
}

void CallHistory::flush() {
    saver_.flush();
    logWriter_.flush();
}

}  // namespace orvelin::client
