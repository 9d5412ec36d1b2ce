#pragma once

#include "zem/Palette.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>

#if ! JUCE_WINDOWS
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace zem
{
/** The per-user file that remembers the window size: "window-size.txt" in the application-data folder. */
inline juce::File uiScaleFile()
{
    return juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory)
        .getChildFile ("Application Support")
        .getChildFile ("Velmorane")
        .getChildFile ("window-size.txt");
}

//==============================================================================
/** Shows a wrapped editor at 100 %, 85 % or 75 % below a 26 px bar whose button steps through the sizes. */
class ScaledEditor final : public juce::AudioProcessorEditor
{
public:
    /** Takes ownership of editor; opens at the size stored in uiScaleFile(). */
    ScaledEditor (juce::AudioProcessor& owner, juce::AudioProcessorEditor* editor)
        : juce::AudioProcessorEditor (owner),
          inner (editor)
    {
        setOpaque (true);   // paint() fills every pixel
        addAndMakeVisible (stage);
        stage.onChildBoundsChanged = [this] (juce::Component* child)
        {
            childBoundsChanged (child);
        };
        stage.addAndMakeVisible (*inner);

        scaleButton.setColour (juce::TextButton::buttonColourId, kPanel);
        scaleButton.setColour (juce::TextButton::textColourOffId, kCream.withAlpha ((juce::uint8) 0xb2));
        scaleButton.setTooltip ("Window size");
        scaleButton.onClick = [this]
        {
            stepScale();
        };
        addAndMakeVisible (scaleButton);

        scale = readStoredScale();
        apply();
    }

    ~ScaledEditor() override = default;

    //==============================================================================
    void paint (juce::Graphics& g) override
    {
        // An opaque wrapped editor covers every whole pixel of its scaled area: the background goes around it (and
        // under the pixels its edges cover only in part), not under it.
        if (inner->isOpaque())
            g.excludeClipRegion (
                juce::Rectangle<float> (0.0f, 0.0f, (float) inner->getWidth(), (float) inner->getHeight())
                    .transformedBy (stage.getTransform())
                    .getLargestIntegerWithin());
        g.fillAll (kBg);
        g.setColour (kCream.withAlpha ((juce::uint8) 0x0f));
        g.fillRect (0, kBarHeight - 1, getWidth(), 1);
    }

    void resized() override { scaleButton.setBounds (getWidth() - 50, 4, 44, 18); }

    /** Follows the wrapped editor when it changes its own size; the changes apply() makes are its own. */
    void childBoundsChanged (juce::Component* child) override
    {
        if (child == inner.get() && ! applying)
            apply();
    }

private:
    static constexpr int kBarHeight = 26;

    // A size file holds at most "100"; anything longer is not one, and reading stops there.
    static constexpr int kMaxFileBytes = 64;

    /** Holds the wrapped editor and carries the scaling, so that the editor itself keeps the identity
        transform the framework expects of every plug-in editor; reports the editor's own size changes. */
    struct Stage final : public juce::Component
    {
        Stage() { setInterceptsMouseClicks (false, true); }
        void childBoundsChanged (juce::Component* child) override
        {
            if (onChildBoundsChanged)
                onChildBoundsChanged (child);
        }
        std::function<void (juce::Component*)> onChildBoundsChanged;
    };

    //==============================================================================
    /** Makes the wrapper match the current scale and the wrapped editor's current size. */
    void apply()
    {
        const juce::ScopedValueSetter<bool> busy (applying, true);

        const int w = inner->getWidth();
        const int h = inner->getHeight();
        inner->setBounds (0, 0, w, h);
        stage.setBounds (0, 0, w, h);
        stage.setTransform (juce::AffineTransform (scale, 0.0f, 0.0f, 0.0f, scale, (float) kBarHeight));
        scaleButton.setButtonText (juce::String (juce::roundToInt (scale * 100.0f)) + "%");

        // Products in single precision, rounded half to even: 550 x 0.75 = 412.5 gives 412.
        const int scaledW = (int) std::nearbyint ((float) w * scale);
        const int scaledH = (int) std::nearbyint ((float) h * scale);
        setBounds (getX(), getY(), scaledW, scaledH + kBarHeight);
        scaleButton.toFront (false);
    }

    /** 100 % -> 85 % -> 75 % -> 100 %; the new size is stored for the next window before this one follows. */
    void stepScale()
    {
        scale = scale > 0.9f ? 0.85f : (scale > 0.8f ? 0.75f : 1.0f);
        writeStoredScale (juce::roundToInt (scale * 100.0f));
        apply();
    }

    //==============================================================================
    /** 0.85 or 0.75 when the file's leading number says 85 or 75; 1.0 for anything else or no readable file. */
    static float readStoredScale()
    {
        char bytes[kMaxFileBytes + 1] = {};
        const int n = readHead (uiScaleFile(), bytes, kMaxFileBytes + 1);
        if (n < 0 || n > kMaxFileBytes)
            return 1.0f;

        const auto text = juce::String::createStringFromData (bytes, n).trim();
        // The leading decimal number, as atoi reads it, but with a defined result for huge numbers.
        const long percent = std::strtol (text.toRawUTF8(), nullptr, 10);
        return percent == 85 ? 0.85f : (percent == 75 ? 0.75f : 1.0f);
    }

    /** Reads up to maxBytes from the start of a regular file; -1 when there is none. Never blocks on a
        pipe or device standing in the file's place. */
    static int readHead (const juce::File& file, char* dest, int maxBytes)
    {
#if JUCE_WINDOWS
        if (! file.existsAsFile())
            return -1;
        juce::FileInputStream in (file);
        return in.openedOk() ? in.read (dest, maxBytes) : -1;
#else
        const int fd = ::open (file.getFullPathName().toRawUTF8(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            return -1;

        int total = -1;
        struct stat info
        {};
        if (::fstat (fd, &info) == 0 && S_ISREG (info.st_mode))
        {
            total = 0;
            while (total < maxBytes)
            {
                const auto got = ::read (fd, dest + total, (size_t) (maxBytes - total));
                if (got < 0 && errno == EINTR)
                    continue;
                if (got <= 0)
                    break;
                total += (int) got;
            }
        }
        ::close (fd);
        return total;
#endif
    }

    /** Replaces the file's content with the per cent value through a temporary file beside it. Failure
        leaves the file as it was and is not reported: the open window changes size all the same. */
    static void writeStoredScale (int percent)
    {
        const auto target = uiScaleFile();
        (void) target.getParentDirectory().createDirectory();
        if (target.isDirectory())
            return;

        const juce::TemporaryFile temp (target, juce::TemporaryFile::useHiddenFile);
        bool written = false;
        {
            juce::FileOutputStream out (temp.getFile());
            written = out.openedOk() && out.writeText (juce::String (percent), false, false, nullptr);
            out.flush();
            written = written && out.getStatus().wasOk();
        }
        if (written)
            (void) temp.overwriteTargetFileWithTemporary();
    }

    //==============================================================================
    Stage stage;
    std::unique_ptr<juce::AudioProcessorEditor> inner;
    juce::TextButton scaleButton;
    float scale = 1.0f;
    bool applying = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ScaledEditor)
};
}   // namespace zem
