#include "tools/cli/Leveling.h"

namespace cli
{
std::vector<std::pair<juce::String, juce::Range<float>>> parameterRanges (juce::AudioProcessor& processor)
{
    std::vector<std::pair<juce::String, juce::Range<float>>> ranges;
    for (auto* p : processor.getParameters())
        if (auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (p))
        {
            const auto& r = ranged->getNormalisableRange();
            ranges.emplace_back (ranged->getParameterID(), juce::Range<float> (r.start, r.end));
        }
    return ranges;
}

juce::String applyParameters (juce::AudioProcessor& processor, const ParameterValues& values)
{
    for (const auto& [id, value] : values)
    {
        juce::RangedAudioParameter* target = nullptr;
        for (auto* p : processor.getParameters())
            if (auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (p); ranged != nullptr && ranged->getParameterID() == id)
                target = ranged;
        if (target == nullptr)
            return id;
        target->setValueNotifyingHost (target->convertTo0to1 (value));
    }
    return {};
}

namespace
{
std::unique_ptr<juce::AudioFormatWriter> createWriter (juce::AudioFormatManager& formats, const juce::File& file, juce::OutputStream* stream,
                                                       double sampleRate, int channels, juce::String& error)
{
    const auto ext = file.getFileExtension().toLowerCase();
    juce::AudioFormat* format = nullptr;
    for (auto* f : formats)
        if (f->getFileExtensions().contains (ext))
            format = f;
    if (format == nullptr)
        format = formats.findFormatForFileExtension (".wav");

    // 32-bit float where the format stores it (WAV), else the deepest integer depth up to 24 bits.
    int bits = 16;
    for (int b : format->getPossibleBitDepths())
        if ((format->getFormatName().containsIgnoreCase ("WAV") && b == 32) || (b > bits && b <= 24))
            bits = b;

    std::unique_ptr<juce::AudioFormatWriter> writer (
        format->createWriterFor (stream, sampleRate, (unsigned int) channels, bits, {}, 0));
    if (writer == nullptr)
        error = format->getFormatName() + " cannot store " + juce::String (channels) + " channel(s) at "
                + juce::String (sampleRate) + " Hz";
    return writer;
}
} // namespace

Outcome level (juce::AudioFormatManager& formats, juce::AudioFormatReader& reader, const Job& job,
               const std::function<std::unique_ptr<juce::AudioProcessor>()>& createProcessor)
{
    Outcome outcome;
    outcome.sampleRate = reader.sampleRate;
    outcome.channels = (int) reader.numChannels;
    outcome.frames = reader.lengthInSamples;

    const int channels = (int) reader.numChannels;
    if (channels < 1 || channels > 2)
    {
        outcome.error = "has " + juce::String (channels) + " channels; only mono and stereo are supported";
        return outcome;
    }
    if (! (reader.sampleRate > 0.0) || ! std::isfinite (reader.sampleRate))
    {
        outcome.error = "has no valid sample rate";
        return outcome;
    }

    auto processor = createProcessor();
    const auto set = channels == 1 ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo();
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add (set);
    layout.outputBuses.add (set);
    if (! processor->setBusesLayout (layout))
    {
        outcome.error = "the processor refused a " + set.getDescription() + " layout";
        return outcome;
    }
    if (const auto unknown = applyParameters (*processor, job.parameters); unknown.isNotEmpty())
    {
        outcome.error = "the processor has no parameter '" + unknown + "'";
        return outcome;
    }

    const int block = job.blockSize;
    processor->setRateAndBufferSizeDetails (reader.sampleRate, block);
    processor->prepareToPlay (reader.sampleRate, block);

    if (! job.output.getParentDirectory().isDirectory())
    {
        outcome.error = "cannot write " + job.output.getFullPathName() + ": no such folder";
        return outcome;
    }
    juce::TemporaryFile temp (job.output, juce::TemporaryFile::useHiddenFile);
    auto stream = temp.getFile().createOutputStream();
    if (stream == nullptr)
    {
        outcome.error = "cannot write in " + job.output.getParentDirectory().getFullPathName();
        return outcome;
    }
    auto writer = createWriter (formats, job.output, stream.get(), reader.sampleRate, channels, outcome.error);
    if (writer == nullptr)
        return outcome;
    stream.release();   // the writer owns it now

    juce::AudioBuffer<float> buffer (channels, block);
    juce::MidiBuffer midi;
    const auto total = reader.lengthInSamples;
    for (juce::int64 pos = 0; pos < total;)
    {
        const int n = (int) std::min<juce::int64> (block, total - pos);
        buffer.setSize (channels, n, false, false, true);
        if (! reader.read (&buffer, 0, n, pos, true, channels > 1))
        {
            outcome.error = "could not be read to the end";
            return outcome;
        }
        processor->processBlock (buffer, midi);
        if (! writer->writeFromAudioSampleBuffer (buffer, 0, n))
        {
            outcome.error = "cannot write " + job.output.getFullPathName() + " (disk full?)";
            return outcome;
        }
        pos += n;
        if (job.progress)
            job.progress ((double) pos / (double) total);
    }
    processor->releaseResources();

    if (! writer->flush())
    {
        outcome.error = "cannot write " + job.output.getFullPathName();
        return outcome;
    }
    writer.reset();
    if (! temp.overwriteTargetFileWithTemporary())
    {
        outcome.error = "cannot replace " + job.output.getFullPathName();
        return outcome;
    }
    outcome.ok = true;
    return outcome;
}

Outcome levelFile (juce::AudioFormatManager& formats, const juce::File& input, const Job& job,
                   const std::function<std::unique_ptr<juce::AudioProcessor>()>& createProcessor)
{
    Outcome outcome;
    if (! input.existsAsFile())
    {
        outcome.error = input.isDirectory() ? "is a folder, not an audio file" : "does not exist";
        return outcome;
    }
    if (job.output.isDirectory())
    {
        outcome.error = "cannot write " + job.output.getFullPathName() + ": it is a folder";
        return outcome;
    }
    if (job.output.exists() && ! job.replaceExisting)
    {
        outcome.error = job.output.getFullPathName() + " exists (use --force to replace it)";
        return outcome;
    }

    std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (input));
    if (reader == nullptr)
    {
        outcome.error = input.hasReadAccess() ? "is not an audio file this tool can read (WAV, FLAC, AIFF, Ogg)"
                                              : "cannot be read";
        return outcome;
    }
    return level (formats, *reader, job, createProcessor);
}
} // namespace cli
