#pragma once

#include "media/output/audio_output.h"

// The default output device through PortAudio. Each open initialises the library and each
// close terminates it (PortAudio counts these).
class PortAudioOutput : public AudioOutput
{
public:
    PortAudioOutput() = default;
    PortAudioOutput(const PortAudioOutput&) = delete;
    PortAudioOutput& operator=(const PortAudioOutput&) = delete;
    ~PortAudioOutput() override { PortAudioOutput::close(); }

    bool open(int& rate, int& channels, Callback callback) override;
    bool isOpen() const override { return stream_ != nullptr; }
    bool start() override;
    void abort() override;
    bool isActive() const override;
    void close() override;

private:
    void* stream_ = nullptr; // PaStream
    Callback callback_;
};
