/*
 * Drives the plug-in through its CLAP interface, as a host would, and checks what each call does
 * to the shared state: the instance registry, the HTTP server, the offline flag, the sample rate
 * and the recorder. The first instance to be initialised becomes the owner, and much of that state
 * follows the owner alone. The registry outlives a test, and FakeFl's destructor stops only its
 * thread, so each test has to destroy the plug-ins it initialised or the next one starts with a
 * wrong count and owner.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "core/host_state.h"
#include "core/http_server.h"
#include "core/instance_registry.h"
#include "core/log.h"
#include "plivetfl_version.h"
#include "recorder/master_recorder.h"
#include "tests/spine/fake_fl.h"
#include "tests/support/test_folder.h"

namespace {

// Reads the whole log anew at each call; a log that cannot be opened gives an empty string.
std::string log_text() {
    std::ifstream in(log_file_path());
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// plugin_data holds the PluginInstance behind the C struct, and a nonzero owner field marks the
// one that owns the shared services.
bool owns(const clap_plugin_t* p) { return static_cast<PluginInstance*>(p->plugin_data)->owner.load() != 0; }

TEST(Entry, FactoryAndDescriptor) {
    const clap_plugin_entry_t& e = FakeFl::entry();
    EXPECT_EQ(e.clap_version.major, 1u);
    EXPECT_EQ(e.clap_version.minor, 2u);
    EXPECT_EQ(e.clap_version.revision, 10u);
    EXPECT_TRUE(e.init("x"));
    // An id that merely resembles the real one must give null, so the entry has to compare whole
    // strings.
    EXPECT_EQ(e.get_factory("clap.plugin-factory.x"), nullptr);
    auto* f = static_cast<const clap_plugin_factory_t*>(e.get_factory(CLAP_PLUGIN_FACTORY_ID));
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->get_plugin_count(f), 1u);
    // The single descriptor has index 0, so index 1 is the first one out of range.
    EXPECT_EQ(f->get_plugin_descriptor(f, 1), nullptr);
    const clap_plugin_descriptor_t* d = f->get_plugin_descriptor(f, 0);
    EXPECT_STREQ(d->id, "com.plivetfl.bridge");
    EXPECT_STREQ(d->name, "PlivetFL MCP Bridge");
    EXPECT_STREQ(d->vendor, "PlivetFL");
    EXPECT_STREQ(d->version, PLIVETFL_VERSION);
    EXPECT_STREQ(d->url, "");
    EXPECT_STREQ(d->features[0], "audio-effect");
    EXPECT_STREQ(d->features[1], "utility");
    // The feature list has no count; the null pointer is what ends it for the host.
    EXPECT_EQ(d->features[2], nullptr);
    clap_host_t host{};
    EXPECT_EQ(f->create_plugin(f, &host, "com.plivetfl.bridge2"), nullptr);
    EXPECT_EQ(f->create_plugin(f, &host, "com.plivetfl.bridg"), nullptr);
}

// Follows ownership through a whole life: two instances, the owner leaves, the second takes over,
// the last one leaves, and a new one starts afresh.
TEST(Instances, OwnerHandOverAndLastInstanceStopsTheServers) {
    FakeFl fl;
    const clap_plugin_t* first = fl.init("FL Studio", "25.1.2");
    const clap_plugin_t* second = fl.init("FL Studio", "25.1.2");
    EXPECT_TRUE(owns(first));
    EXPECT_FALSE(owns(second));
    EXPECT_EQ(instance_registry().count, 2);
    EXPECT_TRUE(http_server_running());
    std::string log = log_text();
    EXPECT_NE(log.find("instance created in host 'FL Studio' 25.1.2 (owns pipe)"), std::string::npos);
    // The line break in the searched text matters: it matches only a line that ends after the
    // version, so the owner's line with its suffix cannot satisfy it.
    EXPECT_NE(log.find("instance created in host 'FL Studio' 25.1.2\n"), std::string::npos);
    // The endpoint line comes again for the second init, with no second server.
    size_t first_line = log.find("MCP endpoint http://127.0.0.1:47800/mcp");
    ASSERT_NE(first_line, std::string::npos);
    // Searching from one past the first hit finds a second, separate line.
    EXPECT_NE(log.find("MCP endpoint http://127.0.0.1:47800/mcp", first_line + 1), std::string::npos);

    auto* render = static_cast<const clap_plugin_render_t*>(second->get_extension(second, CLAP_EXT_RENDER));
    render->set(second, CLAP_RENDER_OFFLINE);
    EXPECT_FALSE(is_offline_render()) << "a non-owner does not set the flag";
    render->set(first, CLAP_RENDER_OFFLINE);
    EXPECT_TRUE(is_offline_render());

    fl.destroy(first);
    EXPECT_TRUE(owns(second));
    // The registry must now point at the second instance's host. Index 1 is still right because
    // destroying the first left its slot in place.
    EXPECT_EQ(instance_registry().owner_host, &fl.slots[1]->host);
    EXPECT_FALSE(is_offline_render()) << "the owner's destroy clears the flag";
    EXPECT_TRUE(http_server_running());

    fl.destroy(second);
    EXPECT_EQ(instance_registry().count, 0);
    EXPECT_EQ(instance_registry().owner_host, nullptr);
    EXPECT_FALSE(http_server_running());

    // A later init starts the servers again.
    const clap_plugin_t* third = fl.init();
    EXPECT_TRUE(owns(third));
    EXPECT_TRUE(http_server_running());
    fl.destroy(third);
}

// Removes the middle one of three, so that both the order of the rest and the unchanged owner can
// be seen.
TEST(Instances, NonOwnerDestroyChangesOnlyTheList) {
    FakeFl fl;
    const clap_plugin_t* a = fl.init();
    const clap_plugin_t* b = fl.init();
    const clap_plugin_t* c = fl.init();
    fl.destroy(b);
    EXPECT_TRUE(owns(a));
    EXPECT_EQ(instance_registry().count, 2);
    // The list keeps the order of init: a, b, c without b is a, c.
    EXPECT_EQ(instance_registry().instances, (std::vector<PluginInstance*>{
                                                 static_cast<PluginInstance*>(a->plugin_data),
                                                 static_cast<PluginInstance*>(c->plugin_data)}));
    fl.destroy(a);
    EXPECT_TRUE(owns(c)) << "the oldest remaining instance takes over";
    fl.destroy(c);
}

// An instance counts from init, not from creation. If destroy subtracted one for an instance that
// was never initialised, the count would drop to 0 here while a is still in use.
TEST(Instances, DestroyWithoutInitKeepsTheCount) {
    FakeFl fl;
    const clap_plugin_t* a = fl.init();
    const clap_plugin_t* never = fl.create();
    fl.destroy(never);
    EXPECT_EQ(instance_registry().count, 1);
    EXPECT_TRUE(owns(a));
    EXPECT_TRUE(http_server_running());
    fl.destroy(a);
    EXPECT_EQ(instance_registry().count, 0);
}

TEST(Instances, ActivateSetsTheRateOnTheOwnerOnly) {
    FakeFl fl;
    const clap_plugin_t* a = fl.init();
    const clap_plugin_t* b = fl.init();
    // The activation of a non-owner succeeds, but its 96000 must not reach the shared rate, which
    // stays at the 44100 it has before the owner is activated.
    EXPECT_TRUE(b->activate(b, 96000, 1, 512));
    EXPECT_DOUBLE_EQ(host_sample_rate(), 44100);
    EXPECT_TRUE(a->activate(a, 0, 1, 512));
    EXPECT_DOUBLE_EQ(host_sample_rate(), 44100) << "a rate of 0 keeps the old one";
    EXPECT_TRUE(a->activate(a, 48000, 1, 512));
    EXPECT_DOUBLE_EQ(host_sample_rate(), 48000);
    fl.destroy(b);
    fl.destroy(a);
}

// Checks what the plug-in tells the host about itself: one stereo main port each way, and null for
// extensions it does not have.
TEST(Extensions, AudioPortsStateAndUnknown) {
    FakeFl fl;
    const clap_plugin_t* p = fl.init();
    auto* ports = static_cast<const clap_plugin_audio_ports_t*>(p->get_extension(p, CLAP_EXT_AUDIO_PORTS));
    ASSERT_NE(ports, nullptr);
    EXPECT_EQ(ports->count(p, true), 1u);
    EXPECT_EQ(ports->count(p, false), 1u);
    clap_audio_port_info_t info{};
    EXPECT_FALSE(ports->get(p, 1, true, &info));
    for (bool input : {true, false}) {
        ASSERT_TRUE(ports->get(p, 0, input, &info));
        EXPECT_STREQ(info.name, input ? "In" : "Out");
        EXPECT_EQ(info.id, 0u);
        EXPECT_EQ(info.flags, CLAP_AUDIO_PORT_IS_MAIN);
        EXPECT_EQ(info.channel_count, 2u);
        EXPECT_STREQ(info.port_type, "stereo");
        // Input and output both name port 0 as their pair, which allows a host to pass one buffer
        // for both; the in-place cases of the process tests rely on this.
        EXPECT_EQ(info.in_place_pair, 0u);
    }
    EXPECT_EQ(p->get_extension(p, "clap.params"), nullptr);
    // Begins with a supported id, so a comparison of only the first characters would wrongly
    // accept it.
    EXPECT_EQ(p->get_extension(p, "clap.state.x"), nullptr);
    fl.destroy(p);
}

// Memory behind both CLAP stream directions: writes append to bytes, reads advance read_at.
struct Stream {
    std::string bytes;
    size_t max_write = 8;  // a short writer takes fewer bytes per call
    bool refuse = false;
    size_t read_at = 0;
};

// Takes at most max_write bytes and returns how many it took, so the caller has to go on from
// there. A refusing stream returns 0, which save must treat as failure rather than try again
// without end.
int64_t stream_write(const clap_ostream_t* s, const void* buf, uint64_t size) {
    auto* st = static_cast<Stream*>(s->ctx);
    if (st->refuse) return 0;
    size_t n = std::min<size_t>(size, st->max_write);
    st->bytes.append(static_cast<const char*>(buf), n);
    return static_cast<int64_t>(n);
}

// Returns 0 once everything has been read, which is how the loader learns that the stream has
// ended.
int64_t stream_read(const clap_istream_t* s, void* buf, uint64_t size) {
    auto* st = static_cast<Stream*>(s->ctx);
    size_t n = std::min<size_t>(size, st->bytes.size() - st->read_at);
    std::memcpy(buf, st->bytes.data() + st->read_at, n);
    st->read_at += n;
    return static_cast<int64_t>(n);
}

TEST(Extensions, StateSavesTheMagicAndLoadsAnything) {
    FakeFl fl;
    const clap_plugin_t* p = fl.init();
    auto* state = static_cast<const clap_plugin_state_t*>(p->get_extension(p, CLAP_EXT_STATE));
    // The state is 8 bytes long: with a limit of 8 it goes out in one call, with 3 in calls of 3,
    // 3 and 2, and with 1 in eight calls. The result must be the same.
    for (size_t max_write : {8u, 3u, 1u}) {
        Stream st;
        st.max_write = max_write;
        clap_ostream_t out{&st, stream_write};
        ASSERT_TRUE(state->save(p, &out));
        // The length is given because the last of the 8 bytes is a zero; without it the string
        // would end after 7.
        EXPECT_EQ(st.bytes, std::string("PFLBRI1\0", 8)) << "max write " << max_write;
    }
    Stream refusing;
    refusing.refuse = true;
    clap_ostream_t out{&refusing, stream_write};
    EXPECT_FALSE(state->save(p, &out));
    // Nothing saved, the plug-in's own state, and 1000 bytes of something else: load accepts all
    // three, so a project never fails to open over this state.
    for (std::string saved : {std::string(), std::string("PFLBRI1\0", 8), std::string(1000, 'z')}) {
        Stream st;
        st.bytes = saved;
        clap_istream_t in{&st, stream_read};
        EXPECT_TRUE(state->load(p, &in));
        EXPECT_EQ(st.read_at, saved.size()) << "the whole stream is read";
    }
    fl.destroy(p);
}

// One process call with its buffers. The CLAP structs point into the block's own members, so a
// block must not be copied or moved: the copy would still point at the old one.
struct Block {
    std::vector<float> in_l, in_r, out_l, out_r;
    float* ins[2];
    float* outs[2];
    clap_audio_buffer_t in{}, out{};
    clap_event_transport_t transport{};
    clap_process_t proc{};

    explicit Block(uint32_t frames, uint32_t in_channels = 2)
        : in_l(frames), in_r(frames), out_l(frames), out_r(frames) {
        for (uint32_t i = 0; i < frames; ++i) {
            // Left rises and right falls twice as fast (frame 10 holds 0.1 and -0.2), so swapped
            // or doubled channels show up in a comparison. The outputs start at zero.
            in_l[i] = float(i) * 0.01f;
            in_r[i] = -float(i) * 0.02f;
        }
        ins[0] = in_l.data();
        ins[1] = in_r.data();
        outs[0] = out_l.data();
        outs[1] = out_r.data();
        in = clap_audio_buffer_t{ins, nullptr, in_channels, 0, 0};
        out = clap_audio_buffer_t{outs, nullptr, 2, 0, 0};
        proc.frames_count = frames;
        proc.audio_inputs = &in;
        proc.audio_outputs = &out;
        proc.audio_inputs_count = 1;
        proc.audio_outputs_count = 1;
    }
};

TEST(Process, CopiesSeparateBuffersAndLeavesInPlaceOnes) {
    FakeFl fl;
    const clap_plugin_t* p = fl.init();
    Block b(64);
    EXPECT_EQ(p->process(p, &b.proc), CLAP_PROCESS_CONTINUE);
    EXPECT_EQ(b.out_l, b.in_l);
    EXPECT_EQ(b.out_r, b.in_r);

    Block inplace(64);
    // Both outputs now point at the input samples, as when a host processes in place.
    inplace.outs[0] = inplace.in_l.data();
    inplace.outs[1] = inplace.in_r.data();
    std::vector<float> before = inplace.in_l;
    EXPECT_EQ(p->process(p, &inplace.proc), CLAP_PROCESS_CONTINUE);
    EXPECT_EQ(inplace.in_l, before);

    // Mono in, stereo out: one channel copied, the other left as it was.
    Block mono(32, 1);
    EXPECT_EQ(p->process(p, &mono.proc), CLAP_PROCESS_CONTINUE);
    EXPECT_EQ(mono.out_l, mono.in_l);
    // The zeros are those from the block's construction, which shows that process wrote nothing to
    // the right channel.
    EXPECT_EQ(mono.out_r, std::vector<float>(32, 0.0f));

    Block no_ports(16);
    // The input pointer is still set, so process has to go by the port count.
    no_ports.proc.audio_inputs_count = 0;
    EXPECT_EQ(p->process(p, &no_ports.proc), CLAP_PROCESS_CONTINUE);
    EXPECT_EQ(no_ports.out_l, std::vector<float>(16, 0.0f));

    Block null_in(16, 1);
    // A port without a channel array must not be read; only the returned status is checked.
    null_in.in.data32 = nullptr;
    EXPECT_EQ(p->process(p, &null_in.proc), CLAP_PROCESS_CONTINUE);
    fl.destroy(p);
}

// Recording must not depend on the copying: an in-place block needs no copy, yet its samples still
// have to reach the recorder.
TEST(Process, TheOwnerFeedsTheRecorderEvenInPlaceAndInMono) {
    FakeFl fl;
    const clap_plugin_t* owner = fl.init();
    const clap_plugin_t* other = fl.init();
    TestFolder folder("plivetfl-process-rec");
    ASSERT_TRUE(folder.made());
    std::string path = folder.file("take.wav");
    // An empty string means that the recording started; otherwise it would hold the error.
    ASSERT_EQ(record_start(path, 60.0, 30.0, 0), "");

    Block inplace(64);
    inplace.outs[0] = inplace.in_l.data();
    inplace.outs[1] = inplace.in_r.data();
    owner->process(owner, &inplace.proc);
    Block mono(32, 1);
    owner->process(owner, &mono.proc);
    Block ignored(100);
    other->process(other, &ignored.proc);  // only the owner records

    RecordStopResult r = record_stop();
    EXPECT_EQ(r.path, path);
    // 64 in-place frames and 32 mono ones make 96. Had the other instance been recorded as well,
    // its 100 frames would make it 196.
    EXPECT_EQ(r.frames, 96u);
    fl.destroy(other);
    fl.destroy(owner);
}

}  // namespace
