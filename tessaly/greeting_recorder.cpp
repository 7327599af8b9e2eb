/*
 * Captures mono 16-bit sound from an ALSA device on a worker thread into a mutex-guarded buffer
 * capped at kMaxSamples, then writes it out as an A-law WAV file. Start opens and configures the
 * device and hands the handle to the thread, which closes it when it ends. Stop sets stop_ and
 * joins. Samples and Save copy the buffer under the lock.
 */
#include "tessaly/greeting_recorder.h"

#include <alsa/asoundlib.h>

#include <cerrno>

#include "media/g711.h"
#include "media/wavefile.h"

namespace tessaly {

GreetingRecorder::GreetingRecorder(std::string device) : device_(std::move(device)) {}

GreetingRecorder::~GreetingRecorder() { Stop(); }

int GreetingRecorder::Start() {
    // Joins any earlier capture first, since assigning to a joinable std::thread would terminate
    // the program.
    Stop();
    snd_pcm_t* pcm = nullptr;
    int rc = snd_pcm_open(&pcm, device_.c_str(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
    // ALSA returns negative codes; callers get the positive errno value.
    if (rc < 0) return -rc;
    rc = snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16, SND_PCM_ACCESS_RW_INTERLEAVED, 1, kRate, 1,
                            100000);
    if (rc < 0) {
        snd_pcm_close(pcm);
        return -rc;
    }
    {
        std::lock_guard<std::mutex> hold(lock_);
        samples_.clear();
    }
    stop_ = false;
    running_ = true;
    // A capture that never delivers (a muted or stalled source) must not hold Stop: the
    // thread waits for sound at most 100 ms at a time and looks at the stop flag between.
    snd_pcm_start(pcm);
    thread_ = std::thread([this, pcm] {
        // One read takes at most a twentieth of a second of frames.
        std::int16_t block[kRate / 20];
        while (!stop_.load()) {
            const int ready = snd_pcm_wait(pcm, 100);
            if (ready == 0) continue;
            // A wait error goes down the same recovery path as a read error.
            snd_pcm_sframes_t got = ready < 0 ? ready : snd_pcm_readi(pcm, block, std::size(block));
            if (got == -EAGAIN) continue;
            if (got < 0) {
                // When recovery fails the thread ends with running_ cleared, though stop_ stays
                // false.
                if (snd_pcm_recover(pcm, int(got), 1) < 0) break;
                snd_pcm_start(pcm);
                continue;
            }
            std::lock_guard<std::mutex> hold(lock_);
            // room cannot go negative, because the loop ends once the cap is reached. With 100
            // slots left and 400 frames read, 100 are kept and capture ends.
            const std::size_t room = kMaxSamples - samples_.size();
            samples_.insert(samples_.end(), block, block + std::min<std::size_t>(room, got));
            if (samples_.size() >= kMaxSamples) break;
        }
        snd_pcm_close(pcm);
        running_ = false;
    });
    return 0;
}

void GreetingRecorder::Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

std::vector<std::int16_t> GreetingRecorder::Samples() const {
    std::lock_guard<std::mutex> hold(lock_);
    return samples_;
}

GreetingRecorder::SaveResult GreetingRecorder::Save(const std::string& path) const {
    const std::vector<std::int16_t> samples = Samples();
    // A capture that delivered nothing writes no file.
    if (samples.empty()) return SaveResult::NothingRecorded;
    // One A-law byte per sample, so the header's data size equals the sample count.
    std::vector<std::uint8_t> bytes(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i)
        bytes[i] = orvelin::media::LinearToALaw(samples[i]);
    const auto header = orvelin::media::MakeWaveHeader(orvelin::media::WaveFormatALaw,
                                                       std::uint32_t(bytes.size()));
    orvelin::media::AtomicFile file;
    if (!file.Open(path)) return SaveResult::Failed;
    file.Write(header.data(), header.size());
    file.Write(bytes.data(), bytes.size());
    return file.Commit() ? SaveResult::Saved : SaveResult::Failed;
}

}  // namespace tessaly
