// The scaled window: sizes through the button's cycle, the stored size file and its bad forms.
#include "tests/support/Pixels.h"
#include "tests/support/StubProcessor.h"
#include "tests/support/UserSizeFile.h"
#include "zem/ScaledEditor.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fcntl.h>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace
{
/** The least processor an editor can belong to. */
struct DummyProcessor final : StubProcessor
{
    bool hasEditor() const override { return true; }
};

/** A plain red editor of a given size. */
struct RedEditor final : juce::AudioProcessorEditor
{
    RedEditor (juce::AudioProcessor& p, int w, int h)
        : juce::AudioProcessorEditor (p)
    {
        setSize (w, h);
    }
    void paint (juce::Graphics& g) override { g.fillAll (juce::Colour (0xffff0000)); }
};

struct WindowSize : ::testing::Test
{
    DummyProcessor processor;
    juce::File file = userSizeFile();
    juce::File folder = file.getParentDirectory();

    void SetUp() override
    {
        ASSERT_EQ (zem::uiScaleFile(), file);
        // Never the user's own file: the test main points HOME at a temporary folder.
        const juce::File home (juce::String (std::getenv ("HOME")));
        ASSERT_TRUE (file.isAChildOf (home)) << file.getFullPathName();
        ASSERT_TRUE (home.getFileName().startsWith ("tarmeno-test-home"));
        clear();
    }
    void TearDown() override { clear(); }

    void clear()
    {
        ::unlink (file.getFullPathName().toRawUTF8());   // also removes a FIFO or a link standing in its place
        file.getParentDirectory().getParentDirectory().deleteRecursively();
    }

    void store (const char* bytes, size_t size)
    {
        folder.createDirectory();
        auto* f = std::fopen (file.getFullPathName().toRawUTF8(), "wb");
        ASSERT_NE (f, nullptr);
        EXPECT_EQ (std::fwrite (bytes, 1, size, f), size);
        std::fclose (f);
    }

    std::string stored() const
    {
        juce::MemoryBlock data;
        return file.loadFileAsData (data) ? data.toString().toStdString() : std::string ("<missing>");
    }

    RedEditor* inner = nullptr;   // the editor that the last open() wrapped

    std::unique_ptr<zem::ScaledEditor> open (int w = 676, int h = 550)
    {
        inner = new RedEditor (processor, w, h);
        return std::make_unique<zem::ScaledEditor> (processor, inner);
    }

    static juce::TextButton& sizeButton (zem::ScaledEditor& e)
    {
        for (auto* child : e.getChildren())
            if (auto* b = dynamic_cast<juce::TextButton*> (child))
                return *b;
        throw std::logic_error ("no size button");
    }

    static void click (zem::ScaledEditor& e) { sizeButton (e).onClick(); }
};

constexpr int kFull = 576, kEighty = 494, kSeventy = 438;   // wrapper heights for a 550 px editor
}   // namespace

TEST_F (WindowSize, ClicksCycleTheSizesAndStoreEach)
{
    auto editor = open();
    auto& button = sizeButton (*editor);

    struct Step
    {
        int w, h;
        const char* text;
        const char* stored;
    };
    const Step steps[] { { 676, 576, "100%", "<missing>" },
                         { 575, 494, "85%", "85" },
                         { 507, 438, "75%", "75" },
                         { 676, 576, "100%", "100" } };
    for (size_t i = 0; i < std::size (steps); ++i)
    {
        const auto& s = steps[i];
        SCOPED_TRACE (s.text);
        if (i > 0)
            click (*editor);

        EXPECT_EQ (editor->getWidth(), s.w);
        EXPECT_EQ (editor->getHeight(), s.h);
        EXPECT_EQ (button.getButtonText(), s.text);
        EXPECT_EQ (button.getBounds(), juce::Rectangle<int> (s.w - 50, 4, 44, 18));
        EXPECT_EQ (stored(), s.stored);

        // The bar, its 1 px lower edge, and the scaled editor filling everything below it.
        const auto image = editor->createComponentSnapshot (editor->getLocalBounds());
        EXPECT_TRUE (pixels::near (image.getPixelAt (2, 12), zem::kBg));
        EXPECT_TRUE (pixels::near (image.getPixelAt (2, 25),
                                   zem::kBg.overlaidWith (zem::kCream.withAlpha ((juce::uint8) 0x0f)), 1));
        EXPECT_TRUE (pixels::near (image.getPixelAt (2, 26), juce::Colour (0xffff0000)));
        EXPECT_TRUE (pixels::near (image.getPixelAt (s.w - 2, s.h - 2), juce::Colour (0xffff0000)));

        // The button's label is dimmed cream: its brightest pixel is about cream at alpha 0xb2 over the panel (its
        // thin strokes cover no whole pixel; undimmed cream would be 68 brighter).
        int brightest = 0;
        pixels::forEach (image, button.getBounds().reduced (6, 3),
                         [&] (int x, int y) {
                             brightest = std::max (brightest, pixels::distance (image.getPixelAt (x, y), zem::kPanel));
                         });
        EXPECT_NEAR (
            brightest,
            pixels::distance (zem::kPanel.overlaidWith (zem::kCream.withAlpha ((juce::uint8) 0xb2)), zem::kPanel), 24);
    }

    // Nothing but the file is left in the folder: the temporary files took the target's place.
    EXPECT_EQ (folder.getNumberOfChildFiles (juce::File::findFilesAndDirectories | juce::File::ignoreHiddenFiles, "*"),
               1);
    EXPECT_EQ (folder.getNumberOfChildFiles (juce::File::findFilesAndDirectories, "*"), 1);
}

TEST_F (WindowSize, WritingReplacesTheFileRatherThanRewritingIt)
{
    store ("75", 2);
    struct stat before
    {};
    ASSERT_EQ (::stat (file.getFullPathName().toRawUTF8(), &before), 0);
    const auto link = folder.getChildFile ("old-size.txt");
    ASSERT_EQ (::link (file.getFullPathName().toRawUTF8(), link.getFullPathName().toRawUTF8()), 0);

    auto editor = open();
    click (*editor);
    EXPECT_EQ (stored(), "100");
    EXPECT_EQ (link.loadFileAsString(), "75");   // the old file itself was never opened for writing
}

TEST_F (WindowSize, StoredSizeIsReadTolerantly)
{
    struct Case
    {
        std::string bytes;
        int height;
    };
    const Case cases[] {
        { "85", kEighty },
        { "75", kSeventy },
        { "100", kFull },
        { "75  ", kSeventy },
        { "  75", kSeventy },
        { "75\n", kSeventy },
        { "75\r\n", kSeventy },
        { "\t85 \n", kEighty },
        { "85%", kEighty },
        { "75 percent", kSeventy },
        { "085", kEighty },
        { "90", kFull },
        { "0.85", kFull },
        { "", kFull },
        { "abc", kFull },
        { "-75", kFull },
        { "+85", kEighty },
        { "99999999999999999999999999", kFull },
        { std::string ("\0"
                       "75",
                       3),
          kFull },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE ("\"" + c.bytes + "\"");
        store (c.bytes.data(), c.bytes.size());
        auto editor = open();
        EXPECT_EQ (editor->getHeight(), c.height);
    }
}

TEST_F (WindowSize, FollowsTheWrappedEditorWhenItResizesItself)
{
    store ("85", 2);
    auto editor = open();
    inner->setSize (400, 300);
    EXPECT_EQ (editor->getWidth(), 340);
    EXPECT_EQ (editor->getHeight(), 255 + 26);
    EXPECT_EQ (sizeButton (*editor).getBounds(), juce::Rectangle<int> (290, 4, 44, 18));

    click (*editor);   // 75 %, on the editor's new size
    EXPECT_EQ (editor->getWidth(), 300);
    EXPECT_EQ (editor->getHeight(), 225 + 26);
    EXPECT_EQ (inner->getBounds(), juce::Rectangle<int> (0, 0, 400, 300));
}

TEST_F (WindowSize, UnwritableFileChangesOnlyTheOpenWindow)
{
    // A file where the folder should be: neither the folder nor the size file can be made.
    folder.getParentDirectory().createDirectory();
    ASSERT_TRUE (folder.replaceWithText ("in the way"));
    {
        auto editor = open();
        click (*editor);
        EXPECT_EQ (editor->getHeight(), kEighty);
        EXPECT_EQ (folder.loadFileAsString(), "in the way");
        EXPECT_EQ (open()->getHeight(), kFull);
    }

    // A folder with content where the file should be is left alone.
    clear();
    folder.createDirectory();
    file.createDirectory();
    ASSERT_TRUE (file.getChildFile ("keep.txt").replaceWithText ("keep"));
    {
        auto editor = open();
        click (*editor);
        click (*editor);
        EXPECT_EQ (editor->getHeight(), kSeventy);
        EXPECT_EQ (file.getChildFile ("keep.txt").loadFileAsString(), "keep");
        EXPECT_EQ (open()->getHeight(), kFull);
    }
}

TEST_F (WindowSize, NoRegularFileInItsPlaceGivesFullSize)
{
    // A folder.
    file.createDirectory();
    EXPECT_EQ (open()->getHeight(), kFull);
    clear();

    // A device: reading it would never end.
    folder.createDirectory();
    ASSERT_EQ (::symlink ("/dev/zero", file.getFullPathName().toRawUTF8()), 0);
    EXPECT_EQ (open()->getHeight(), kFull);
    clear();

    // A huge file that begins like a size file is not one.
    store ("75", 2);
    ASSERT_EQ (::truncate (file.getFullPathName().toRawUTF8(), 1 << 26), 0);
    EXPECT_EQ (open()->getHeight(), kFull);
    clear();

    // A FIFO with no writer: opening it for reading must not wait for one. Should it ever wait, a watchdog
    // opens the writing end after a while so that the test fails instead of hanging.
    folder.createDirectory();
    const auto fifo = file.getFullPathName().toStdString();
    ASSERT_EQ (::mkfifo (fifo.c_str(), 0600), 0);
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::atomic<bool> rescued { false };
    std::thread watchdog (
        [&]
        {
            std::unique_lock<std::mutex> lock (m);
            if (cv.wait_for (lock, std::chrono::seconds (5), [&] { return done; }))
                return;
            const int fd = ::open (fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0)
            {
                rescued = true;
                ::close (fd);
            }
        });
    const int height = open()->getHeight();
    {
        const std::lock_guard<std::mutex> lock (m);
        done = true;
    }
    cv.notify_one();
    watchdog.join();
    EXPECT_FALSE (rescued.load());
    EXPECT_EQ (height, kFull);
}
