// The built LV2 bundle in a host made with lilv, the library most LV2 hosts are built on: one instance takes
// settings from the host, the host saves its state the LV2 way, and a fresh instance restored from it must tell
// the host every restored value (patch:Set on its next block), which is all a host can show them by: the
// framework's LV2 plug-ins offer their parameters as patch properties, not as control ports. And an instance with
// no window open leaves the host's process asleep while nothing happens.
#include "tests/support/ThreadSleeps.h"
#include "tests/support/Lv2UridMap.h"

#include <gtest/gtest.h>
#include <lilv/lilv.h>
#include <lv2/atom/atom.h>
#include <lv2/atom/forge.h>
#include <lv2/atom/util.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/options/options.h>
#include <lv2/parameters/parameters.h>
#include <lv2/patch/patch.h>
#include <lv2/state/state.h>
#include <lv2/urid/urid.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace
{
constexpr uint32_t blockSize = 256;
constexpr size_t atomWords = 8192;   // 64 KiB per atom port, in 8-byte words (atoms are 8-byte aligned)
const char* const pluginUri = "urn:zem:tarmeno";

/** Settings the host gives the first instance, none of them a default, in the parameters' own units. */
const std::map<std::string, float> settings { { "bypass", 1.0f }, { "target", -23.5f }, { "tol", 2.2f },
                                              { "range", 7.5f },  { "speed", 420.0f },  { "auto", 0.0f } };

using Urids = support::Lv2UridMap;

/** The host: its world with the bundle loaded, and what it hands every instance. */
struct Host
{
    Host()
    {
        LilvNode* bundle = lilv_new_file_uri (world, nullptr, (std::string (TARMENO_LV2_BUNDLE) + "/").c_str());
        lilv_world_load_bundle (world, bundle);
        lilv_node_free (bundle);
        LilvNode* uri = lilv_new_uri (world, pluginUri);
        plugin = lilv_plugins_get_by_uri (lilv_world_get_all_plugins (world), uri);
        lilv_node_free (uri);
    }
    ~Host() { lilv_world_free (world); }

    LilvWorld* world = lilv_world_new();
    const LilvPlugin* plugin = nullptr;
    Urids urids;
    int32_t block = blockSize;
    float rate = 48000.0f;
    LV2_Options_Option options[3] {
        { LV2_OPTIONS_INSTANCE, 0, urids.of (LV2_BUF_SIZE__maxBlockLength), sizeof (block), urids.of (LV2_ATOM__Int),
          &block },
        { LV2_OPTIONS_INSTANCE, 0, urids.of (LV2_PARAMETERS__sampleRate), sizeof (rate), urids.of (LV2_ATOM__Float),
          &rate },
        { LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr },
    };
    LV2_Feature mapFeature { LV2_URID__map, &urids.map }, unmapFeature { LV2_URID__unmap, &urids.unmap },
        optionsFeature { LV2_OPTIONS__options, options }, boundedFeature { LV2_BUF_SIZE__boundedBlockLength, nullptr };
    const LV2_Feature* features[5] { &mapFeature, &unmapFeature, &optionsFeature, &boundedFeature, nullptr };
};

/** One running instance with every port connected: audio, the control ports at their defaults, the atom ports. */
class Instance final
{
public:
    explicit Instance (Host& h)
        : host (h)
    {
        instance = lilv_plugin_instantiate (host.plugin, host.rate, host.features);
        if (instance == nullptr)
            return;
        LilvNode* audioPort = lilv_new_uri (host.world, LV2_CORE__AudioPort);
        LilvNode* controlPort = lilv_new_uri (host.world, LV2_CORE__ControlPort);
        LilvNode* atomPort = lilv_new_uri (host.world, LV2_ATOM__AtomPort);
        LilvNode* inputPort = lilv_new_uri (host.world, LV2_CORE__InputPort);
        const uint32_t ports = lilv_plugin_get_num_ports (host.plugin);
        controls.assign (ports, 0.0f);
        lilv_plugin_get_port_ranges_float (host.plugin, nullptr, nullptr, controls.data());
        audio.reserve (ports);
        atoms.reserve (ports);
        for (uint32_t i = 0; i < ports; ++i)
        {
            const LilvPort* port = lilv_plugin_get_port_by_index (host.plugin, i);
            void* buffer = nullptr;
            if (lilv_port_is_a (host.plugin, port, audioPort))
                buffer = audio.emplace_back (blockSize, 0.1f).data();
            else if (lilv_port_is_a (host.plugin, port, controlPort))
                buffer = &controls[i];
            else if (lilv_port_is_a (host.plugin, port, atomPort))
            {
                buffer = atoms.emplace_back (atomWords, 0).data();
                (lilv_port_is_a (host.plugin, port, inputPort) ? in : out) = static_cast<LV2_Atom_Sequence*> (buffer);
            }
            lilv_instance_connect_port (instance, i, buffer);
        }
        for (auto* n : { audioPort, controlPort, atomPort, inputPort })
            lilv_node_free (n);
        lilv_instance_activate (instance);
    }

    ~Instance()
    {
        if (instance == nullptr)
            return;
        lilv_instance_deactivate (instance);
        lilv_instance_free (instance);
    }

    bool ok() const { return instance != nullptr && in != nullptr && out != nullptr; }

    /** Runs one block with `sent` (parameter ID, value) as patch:Set messages; returns what the plug-in told the
        host in patch:Set messages on its output, by parameter ID. */
    std::map<std::string, float> run (const std::map<std::string, float>& sent = {})
    {
        auto& u = host.urids;
        LV2_Atom_Forge forge;
        lv2_atom_forge_init (&forge, &u.map);
        lv2_atom_forge_set_buffer (&forge, reinterpret_cast<uint8_t*> (in), atomWords * sizeof (uint64_t));
        LV2_Atom_Forge_Frame sequence;
        lv2_atom_forge_sequence_head (&forge, &sequence, 0);
        for (const auto& [id, value] : sent)
        {
            LV2_Atom_Forge_Frame object;
            lv2_atom_forge_frame_time (&forge, 0);
            lv2_atom_forge_object (&forge, &object, 0, u.of (LV2_PATCH__Set));
            lv2_atom_forge_key (&forge, u.of (LV2_PATCH__property));
            lv2_atom_forge_urid (&forge, u.of (std::string (pluginUri) + ":" + id));
            lv2_atom_forge_key (&forge, u.of (LV2_PATCH__value));
            lv2_atom_forge_float (&forge, value);
            lv2_atom_forge_pop (&forge, &object);
        }
        lv2_atom_forge_pop (&forge, &sequence);
        out->atom.type = u.of (LV2_ATOM__Chunk);
        out->atom.size = (uint32_t) (atomWords * sizeof (uint64_t) - sizeof (LV2_Atom));

        lilv_instance_run (instance, blockSize);

        std::map<std::string, float> told;
        const std::string prefix = std::string (pluginUri) + ":";
        LV2_ATOM_SEQUENCE_FOREACH (out, event)
        {
            const auto* object = reinterpret_cast<const LV2_Atom_Object*> (&event->body);
            if (event->body.type != u.of (LV2_ATOM__Object) || object->body.otype != u.of (LV2_PATCH__Set))
                continue;
            const LV2_Atom* property = nullptr;
            const LV2_Atom* value = nullptr;
            lv2_atom_object_get (object, u.of (LV2_PATCH__property), &property, u.of (LV2_PATCH__value), &value, 0);
            if (property == nullptr || value == nullptr || value->type != u.of (LV2_ATOM__Float))
                continue;
            const std::string uri = u.uriOf (reinterpret_cast<const LV2_Atom_URID*> (property)->body);
            told[uri.rfind (prefix, 0) == 0 ? uri.substr (prefix.size()) : uri] =
                reinterpret_cast<const LV2_Atom_Float*> (value)->body;
        }
        return told;
    }

    LilvState* save()
    {
        return lilv_state_new_from_instance (host.plugin, instance, &host.urids.map, nullptr, nullptr, nullptr, nullptr,
                                             nullptr, nullptr, LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE, host.features);
    }

    void restore (const LilvState* state) { lilv_state_restore (state, instance, nullptr, nullptr, 0, host.features); }

private:
    Host& host;
    LilvInstance* instance = nullptr;
    std::vector<std::vector<float>> audio;
    std::vector<std::vector<uint64_t>> atoms;
    std::vector<float> controls;
    LV2_Atom_Sequence *in = nullptr, *out = nullptr;
};
}   // namespace

// A host shows a restored value only if the plug-in tells it: a session reload that restores the settings must
// end with the host knowing each of them, once, on the first block after the restore.
TEST (Lv2Host, RestoredValuesAreAnnouncedToTheHostOnTheNextBlock)
{
    Host host;
    ASSERT_NE (host.plugin, nullptr) << TARMENO_LV2_BUNDLE;

    Instance first (host);
    ASSERT_TRUE (first.ok());
    first.run (settings);
    LilvState* state = first.save();
    ASSERT_NE (state, nullptr);

    Instance second (host);
    ASSERT_TRUE (second.ok());
    EXPECT_TRUE (second.run().empty()) << "a fresh instance has nothing to announce";
    second.restore (state);
    lilv_state_free (state);

    const auto told = second.run();
    ASSERT_EQ (told.size(), settings.size());
    for (const auto& [id, value] : settings)
    {
        ASSERT_EQ (told.count (id), 1u) << id;
        EXPECT_NEAR (told.at (id), value, 1e-4f) << id;
    }
    EXPECT_TRUE (second.run().empty()) << "each value is announced once";
}

// A host that shows no window (a console host, a session loaded without its windows) still has the plug-in's
// message thread running. With nothing to do it must sleep: polling every millisecond cost a thousand wake-ups
// a second and about 3 % of a core per process. The framework's timer thread sleeps until a timer is due.
TEST (Lv2Host, AnInstanceWithNoWindowLetsTheProcessSleep)
{
    Host host;
    ASSERT_NE (host.plugin, nullptr) << TARMENO_LV2_BUNDLE;
    Instance instance (host);
    ASSERT_TRUE (instance.ok());
    instance.run (settings);
    std::this_thread::sleep_for (std::chrono::milliseconds (300));   // the message thread settles

    const auto before = support::sleepsOfOtherThreads();
    std::this_thread::sleep_for (std::chrono::seconds (1));
    EXPECT_LT (support::sleepsOfOtherThreads() - before, 100) << "wake-ups in one second with nothing to do";
    // Going out of scope, the last instance stops the message thread: stopping must end its sleep.
}
