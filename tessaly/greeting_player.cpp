/*
 * Pairs an ALSA player with a GreetingRecorder on one device and keeps pending_, which marks a
 * recording made but not yet kept or dropped. Play and Back read that flag to choose the
 * recorder's samples over a file. Record sets it only when capture starts, and Keep or Drop clear
 * it. greetingButtons builds the tool buttons whose clicks reach Press through the form's
 * callback.
 */
#include "tessaly/greeting_player.h"

#include <QToolButton>

#include "media/alsa_player.h"

namespace tessaly {

GreetingPlayer::GreetingPlayer(const std::string& device)
    : player_(std::make_unique<orvelin::media::AlsaPlayer>(device)),
      recorder_(std::make_unique<GreetingRecorder>(device)) {}

GreetingPlayer::~GreetingPlayer() { Halt(); }

void GreetingPlayer::Play(const std::string& file) {
    // Ignored while capture runs; the user must stop first.
    if (recorder_->Recording()) return;
    if (pending_) {
        orvelin::media::PcmSound sound;
        // A copy of the captured samples, played as PCM at the recorder's rate; an empty capture
        // plays nothing and does not fall back to the file.
        sound.samples = recorder_->Samples();
        sound.rate = GreetingRecorder::kRate;
        if (!sound.samples.empty()) player_->Play(std::move(sound));
        return;
    }
    if (!file.empty()) player_->PlayFile(file);
}

void GreetingPlayer::Back(const std::string& file) {
    recorder_->Stop();
    // Only a sound that is playing is restarted, by calling Play again with the same choice of
    // source.
    if (player_->Playing()) Play(file);
}

void GreetingPlayer::Halt() {
    player_->Stop();
    recorder_->Stop();
}

int GreetingPlayer::Record() {
    Halt();
    // Cleared before Start so that a failed start leaves no stale recording pending.
    pending_ = false;
    const int rc = recorder_->Start();
    pending_ = rc == 0;
    return rc;
}

GreetingRecorder::SaveResult GreetingPlayer::Keep(const std::string& path) {
    // The capture thread is joined before Save reads the samples.
    recorder_->Stop();
    pending_ = false;
    return recorder_->Save(path);
}

void GreetingPlayer::Press(GreetingButton button, const std::string& file,
                           const std::function<void()>& record) {
    switch (button) {
        case GreetingButton::Play:
            Play(file);
            break;
        case GreetingButton::Stop:
            Halt();
            break;
        case GreetingButton::Back:
            Back(file);
            break;
        case GreetingButton::Record:
            record();
            break;
    }
}

std::array<QToolButton*, 4> greetingButtons(QWidget* parent,
                                            const std::function<void(GreetingButton)>& pressed) {
    static constexpr const char* kHint = "Play - Stop - Back - Record";
    static constexpr std::pair<const char*, GreetingButton> kButtons[] = {
        {"Play", GreetingButton::Play},
        {"Stop", GreetingButton::Stop},
        {"Back", GreetingButton::Back},
        {"Record", GreetingButton::Record}};
    std::array<QToolButton*, 4> out{};
    for (std::size_t i = 0; i < out.size(); ++i) {
        auto* b = new QToolButton(parent);
        b->setObjectName(kButtons[i].first);
        b->setText(kButtons[i].first);
        b->setToolTip(kHint);
        b->setStatusTip(kHint);
        // A click leaves keyboard focus where it was.
        b->setFocusPolicy(Qt::NoFocus);
        const GreetingButton action = kButtons[i].second;
        // `pressed` is captured by copy, so the callable handed in need not outlive this call.
        QObject::connect(b, &QToolButton::clicked, b, [pressed, action] { pressed(action); });
        out[i] = b;
    }
    return out;
}

}  // namespace tessaly
