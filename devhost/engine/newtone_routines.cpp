// The simulated Newtone: its two module images (Newtone_x64.dll with the
// classes "TTestPlug" and "TNewtoneVSTPlugin", Newtone_Engine_x64.dll with the
// VST 2 dispatcher), and for each mixer slot that holds it a plugin object, an
// engine object and an AEffect laid out as Newtone's. Every routine continues
// in C++ over one model per slot: a pitch-correction project of notes, a
// correction amount and the file it analysed.
#include "devhost/engine/newtone_sim.h"

#include <expat.h>

#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <vector>

#include "devhost/engine/engine_content.h"
#include "devhost/engine/engine_image.h"
#include "devhost/engine/fl_exceptions.h"
#include "devhost/engine/module_registry.h"
#include "engine/fl_call.h"
#include "platform/memory_stream.h"

namespace {

// The buffers must reach past the last offset used in them: the plugin is written up to byte 476
// (468 + 8), the engine up to byte 2520.
constexpr size_t PLUGIN_BYTES = 1024, ENGINE_BYTES = 3072, TARGET_AT = 0x100;
// The two pointer offsets are not multiples of 8 (468 = 58 * 8 + 4), so the pointers stored there
// are written with memcpy rather than through a typed pointer.
constexpr size_t ENGINE_AT = 468, EFFECT_AT = 2484, READY_AT = 2520;
constexpr uint32_t VST_MAGIC = 0x56737450;
constexpr uint32_t PROJECT_TAG = 1, FILE_TAG = 2;
constexpr intptr_t FPD_LOAD_FILE = 18;
constexpr int32_t EFF_GET_CHUNK = 23, EFF_SET_CHUNK = 24;

struct Note {
    double start = 0, length = 0;
    int pitch = 60;
};

struct Project {
    double correction = 0.5;
    std::vector<Note> notes;
    std::string file;
};

// Raw addresses of these buffers are handed out and also stored inside one another, so an Objects
// must stay where it was allocated. The slot map holds it by unique_ptr for that reason.
struct Objects {
    alignas(16) uint8_t plugin[PLUGIN_BYTES] = {};
    alignas(16) uint8_t engine[ENGINE_BYTES] = {};
    alignas(16) uint8_t effect[64] = {};
    Project project;
    std::string reply;       // the answer to the last command, until it is fetched
    bool has_reply = false;
    // Kept here because the caller receives a pointer into it. The next effGetChunk for this slot
    // overwrites it, and a reset frees it.
    std::string chunk;       // what the last effGetChunk handed out
};

struct NewtoneState {
    ImageBuilder plugin_image, engine_image;
    std::map<std::pair<int, int>, std::unique_ptr<Objects>> slots;
    NewtoneScript script;
    NewtoneCalls calls;
    FlExceptionObject error{};
};

NewtoneState& state() {
    static NewtoneState s;
    return s;
}

// Finds the model from the plugin's own bytes: lay_out wrote the track at 0x100 and the slot at
// 0x104. A pair that is not in the map makes at() throw.
Objects& objects_of(const void* plugin) {
    std::pair<int, int> t;
    std::memcpy(&t.first, static_cast<const uint8_t*>(plugin) + TARGET_AT, 4);
    std::memcpy(&t.second, static_cast<const uint8_t*>(plugin) + TARGET_AT + 4, 4);
    return *state().slots.at(t);
}

// The AEffect holds no track or slot here, so the lookup compares addresses over all slots. An
// unknown address gives null, which the dispatcher answers with 0.
Objects* objects_of_effect(const void* effect) {
    for (auto& [target, o] : state().slots)
        if (o->effect == effect) return o.get();
    return nullptr;
}

// --- XML -------------------------------------------------------------------

std::string escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '&') out += "&amp;";
        else if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else if (c == '"') out += "&quot;";
        else out.push_back(c);
    }
    return out;
}

// %g keeps six significant digits, so a value can change slightly through a save and load:
// 0.1234567 is written as 0.123457.
std::string number(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", v);
    return text;
}

std::string project_xml(const Project& p) {
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<NewtoneProject version=\"3\" correction=\"" +
                      number(p.correction) + "\" file=\"" + escaped(p.file) + "\">";
    for (const Note& n : p.notes)
        xml += "<Note start=\"" + number(n.start) + "\" length=\"" + number(n.length) + "\" pitch=\"" +
               std::to_string(n.pitch) + "\"/>";
    return xml + "</NewtoneProject>";
}

struct Element {
    std::string name;
    std::map<std::string, std::string> attributes;
    int depth = 0;
};

// The elements of a document in order, or false with expat's message.
bool parse_xml(const std::string& text, std::vector<Element>& out, std::string& error) {
    struct Context {
        // Expat takes plain function pointers, so the handlers cannot capture anything and reach
        // the output and depth through the user data.
        std::vector<Element>* out;
        int depth = 0;
    } context{&out};
    XML_Parser parser = XML_ParserCreate("UTF-8");
    XML_SetUserData(parser, &context);
    XML_SetElementHandler(
        parser,
        [](void* data, const XML_Char* name, const XML_Char** attributes) {
            auto* c = static_cast<Context*>(data);
            // The depth is taken before it is raised, so the root gets 0 and its children 1; the
            // end handler lowers it again.
            Element e{name, {}, c->depth++};
            // Expat passes names and values alternately and ends the array with a null name, hence
            // the step of two.
            for (int i = 0; attributes[i]; i += 2) e.attributes[attributes[i]] = attributes[i + 1];
            c->out->push_back(std::move(e));
        },
        [](void* data, const XML_Char*) { --static_cast<Context*>(data)->depth; });
    // The final 1 says that this is the whole document, so empty or cut-off text fails here
    // instead of waiting for more. Elements seen before an error stay in the output, so callers
    // must go by the result.
    bool ok = XML_Parse(parser, text.data(), static_cast<int>(text.size()), 1) == XML_STATUS_OK;
    // The message and line number belong to the parser and have to be copied before it is freed.
    if (!ok)
        error = std::string(XML_ErrorString(XML_GetErrorCode(parser))) + " at line " +
                std::to_string(XML_GetCurrentLineNumber(parser));
    XML_ParserFree(parser);
    return ok;
}

// A missing attribute and one that std::stod rejects both give the fallback. Callers use this to
// choose between a default and a refusal: loading passes usable values, while commands pass -1,
// which their range checks turn down.
double attribute(const Element& e, const std::string& name, double fallback) {
    auto it = e.attributes.find(name);
    if (it == e.attributes.end()) return fallback;
    try {
        return std::stod(it->second);
    } catch (...) {
        return fallback;
    }
}

// Fills a fresh Project and moves it out only at the end, so a refused document leaves the
// caller's project as it was. A Note without a pitch gets 60.
bool read_project(const std::string& xml, Project& out) {
    std::vector<Element> elements;
    std::string error;
    if (!parse_xml(xml, elements, error) || elements.empty() || elements[0].name != "NewtoneProject") return false;
    Project p;
    p.correction = attribute(elements[0], "correction", 0.5);
    auto file = elements[0].attributes.find("file");
    if (file != elements[0].attributes.end()) p.file = file->second;
    for (size_t i = 1; i < elements.size(); ++i)
        if (elements[i].name == "Note")
            p.notes.push_back({attribute(elements[i], "start", 0), attribute(elements[i], "length", 0),
                               static_cast<int>(attribute(elements[i], "pitch", 60))});
    out = std::move(p);
    return true;
}

// The rest is inserted unescaped, so it must be finished attribute text that starts with a space.
std::string reply_element(const std::string& command, const std::string& rest) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Reply command=\"" + escaped(command) + "\"" + rest + "/>";
}

std::string error_element(const std::string& command, const std::string& message) {
    std::string head = command.empty() ? "<Error>" : "<Error command=\"" + escaped(command) + "\">";
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + head + escaped(message) + "</Error>";
}

// The engine's answer to one command document, by the root element's name.
std::string answer(Project& p, const std::string& xml) {
    std::vector<Element> elements;
    std::string error;
    if (!parse_xml(xml, elements, error)) return error_element("", "malformed XML: " + error);
    // A document that parsed has a root element, so front() is valid here.
    const Element& root = elements.front();
    if (root.name == "GetProject") return project_xml(p);
    if (root.name == "SetCorrection") {
        double amount = attribute(root, "amount", -1);
        if (amount < 0 || amount > 1) return error_element(root.name, "amount must be 0..1");
        p.correction = amount;
        return reply_element(root.name, " correction=\"" + number(amount) + "\"");
    }
    if (root.name == "AddNote") {
        // The cast drops the fraction before the range check, so a pitch of 60.9 is stored as 60.
        Note n{attribute(root, "start", -1), attribute(root, "length", -1), static_cast<int>(attribute(root, "pitch", -1))};
        if (n.start < 0 || n.length <= 0 || n.pitch < 0 || n.pitch > 127)
            return error_element(root.name, "start, length and pitch 0..127 expected");
        p.notes.push_back(n);
        return reply_element(root.name, " notes=\"" + std::to_string(p.notes.size()) + "\"");
    }
    if (root.name == "ClearNotes") {
        p.notes.clear();
        return reply_element(root.name, " notes=\"0\"");
    }
    return error_element(root.name, "unknown command");
}

// --- the routines ------------------------------------------------------------

[[noreturn]] void raise(const char16_t* message) {
    NewtoneState& s = state();
    static const char16_t* text = make_fl_text(message);
    s.error.class_table = engine_image_address("plugin.error_class");
    s.error.message = text;
    raise_fl_exception(image_address(s.plugin_image, "newtone.save_restore"), &s.error);
}

// A section is a 4-byte tag, an 8-byte length and the data, so five bytes of data take 17.
void put_section(std::string& out, uint32_t tag, const std::string& data) {
    uint64_t n = data.size();
    out.append(reinterpret_cast<const char*>(&tag), 4);
    out.append(reinterpret_cast<const char*>(&n), 8);
    out += data;
}

std::string read_stream(ComStream* s) {
    std::string out;
    char piece[4096];
    uint32_t n = 0;
    while (s->table->Read(s, piece, sizeof piece, &n) == COM_S_OK && n > 0) out.append(piece, n);
    return out;
}

// The state's project, false when the bytes are not Newtone's.
bool restore(const std::string& bytes, Project& out) {
    FlSections sections;
    if (!unpack_fl_sections(bytes, 0, sections)) return false;
    Project p = out;
    for (const auto& [tag, data] : sections) {
        if (tag == PROJECT_TAG && !read_project(data, p)) return false;
        if (tag == FILE_TAG) p.file = data;
    }
    out = std::move(p);
    return true;
}

// Mode 1 saves and any other mode loads. A failed load leaves the project unchanged, since restore
// assigns it only on success.
FL_CALL void save_restore(void* plugin, ComStream* stream, int32_t mode) {
    NewtoneState& s = state();
    Objects& o = objects_of(plugin);
    bool failed = false;
    if (mode == 1) {
        ++s.calls.saves;
        std::string bytes(4, '\0');
        put_section(bytes, PROJECT_TAG, project_xml(o.project));
        put_section(bytes, FILE_TAG, o.project.file);
        uint32_t written = 0;
        failed = stream->table->Write(stream, bytes.data(), static_cast<uint32_t>(bytes.size()), &written) != COM_S_OK;
    } else {
        ++s.calls.loads;
        // Comes after the load is counted but before the stream is read, so a fault leaves
        // last_loaded and the project untouched.
        if (s.script.load_faults) *static_cast<volatile int*>(nullptr) = mode;  // an access violation in Newtone
        s.calls.last_loaded = read_stream(stream);
        failed = !restore(s.calls.last_loaded, o.project);
    }
    // Raised after both branches have closed, so the byte string built for a save is already
    // destroyed when control leaves.
    if (failed) raise(u"Newtone could not read its state");
}

FL_CALL intptr_t plugin_dispatcher(void* plugin, intptr_t id, intptr_t, intptr_t value) {
    Objects& o = objects_of(plugin);
    if (id != FPD_LOAD_FILE) return 0;
    std::string path = engine_text_utf8(reinterpret_cast<const char16_t*>(value));
    // The path is recorded before the file is tried, so failed loads show up in the calls too.
    // Opening only tests that the file can be read: its content is not used and the notes stay.
    state().calls.loaded_files.push_back(path);
    std::ifstream file(path, std::ios::binary);
    if (!file) return 0;
    o.project.file = path;
    return 1;
}

FL_CALL intptr_t effect_dispatcher(void* effect, int32_t opcode, int32_t, intptr_t value, void* ptr, float) {
    NewtoneState& s = state();
    if (s.script.dispatcher_faults) *static_cast<volatile int*>(nullptr) = opcode;  // an access violation in Newtone
    Objects* found = objects_of_effect(effect);
    if (!found) return 0;
    Objects& o = *found;
    if (opcode == EFF_SET_CHUNK) {
        ++s.calls.set_chunks;
        const auto* bytes = static_cast<const char*>(ptr);
        uint32_t n = 0;
        // The chunk is a 4-byte mark, a 4-byte length and the XML, so nine bytes are the least
        // that carry any text. Refused chunks are still counted but leave the pending reply alone.
        if (value < 9 || std::memcmp(bytes, "VC2!", 4) != 0) return 0;
        std::memcpy(&n, bytes + 4, 4);
        // The stated length may be less than what follows the header but not more: a chunk of 20
        // bytes allows at most 12. Widening to 64 bits keeps the comparison unsigned.
        if (n > static_cast<uint64_t>(value) - 8) return 0;
        s.calls.last_command = std::string(bytes + 8, n);
        o.reply = answer(o.project, s.calls.last_command);
        o.has_reply = true;
        return 1;
    }
    if (opcode == EFF_GET_CHUNK) {
        ++s.calls.get_chunks;
        // A reply is handed out once. The next effGetChunk without a new command returns the
        // project XML instead.
        std::string xml = o.has_reply ? o.reply : project_xml(o.project);
        o.has_reply = false;
        o.chunk = "VC2!";
        auto n = static_cast<uint32_t>(xml.size());
        o.chunk.append(reinterpret_cast<const char*>(&n), 4);
        o.chunk += xml;
        // The closing zero byte counts in the returned size but not in the stated length: 100
        // bytes of XML state 100 and return 109.
        o.chunk.push_back('\0');
        // The faults are applied to a finished chunk. "short" leaves just the 8-byte header, and
        // "length" states 65535 in little-endian order.
        if (s.script.bad_chunk == "short") o.chunk.resize(8);
        if (s.script.bad_chunk == "magic") o.chunk.replace(0, 4, "CcnK");
        if (s.script.bad_chunk == "length") std::memcpy(o.chunk.data() + 4, "\xff\xff\x00\x00", 4);
        *static_cast<void**>(ptr) = o.chunk.data();
        return static_cast<intptr_t>(o.chunk.size());
    }
    return 0;
}

void put_u64(uint8_t* at, uint64_t v) { std::memcpy(at, &v, 8); }

std::string module_path(const char* name) {
    return std::string("C:/Program Files/Image-Line/FL Studio 2025/Plugins/Fruity/Effects/Newtone/") + name;
}

// Leaves the version and main-program fields at their defaults, so the image is listed as an
// ordinary module and replaces an earlier entry of the same name.
void register_image(const ImageBuilder& b, const char* name) {
    HostModule m;
    m.name = name;
    m.path = module_path(name);
    m.base = reinterpret_cast<uintptr_t>(b.base);
    m.size = b.size;
    register_host_module(m);
}

bool build_images(std::string& error) {
    NewtoneState& s = state();
    // The images are built once and shared by all slots; a reset does not rebuild them.
    if (s.plugin_image.finished) return true;
    ImageBuilder& p = s.plugin_image;
    ImageBuilder& e = s.engine_image;
    if (!image_begin(p, error) || !image_begin(e, error)) return false;
    place_thunk(p, "newtone.dispatcher", "", reinterpret_cast<const void*>(&plugin_dispatcher));
    place_thunk(p, "newtone.save_restore", "", reinterpret_cast<const void*>(&save_restore));
    place(p, IMAGE_CODE, "newtone.noop", "C3");
    // The order of the names fixes each routine's place in the class table. With 8-byte entries
    // the dispatcher is at 8 and save_restore at 18h.
    place_class(p, "newtone.plugin_class", "TTestPlug",
                {"newtone.noop", "newtone.dispatcher", "newtone.noop", "newtone.save_restore"});
    place_class(p, "newtone.engine_class", "TNewtoneVSTPlugin", {"newtone.noop", "newtone.noop"});
    place_thunk(e, "engine.dispatcher", "", reinterpret_cast<const void*>(&effect_dispatcher));
    if (!image_finish(p, error) || !image_finish(e, error)) return false;
    // Registered only after both images are finished, so a failed build adds nothing to the module
    // list.
    register_image(p, "Newtone_x64.dll");
    register_image(e, "Newtone_Engine_x64.dll");
    return true;
}

// Writes the object bytes only, never the project, reply or chunk, so it can run again on a slot
// in use. The images must be built first, because the class and dispatcher addresses come from
// them.
void lay_out(Objects& o, int track, int slot) {
    NewtoneState& s = state();
    put_u64(o.plugin, image_address(s.plugin_image, "newtone.plugin_class"));
    std::memcpy(o.plugin + TARGET_AT, &track, 4);
    std::memcpy(o.plugin + TARGET_AT + 4, &slot, 4);
    const NewtoneScript& script = s.script;
    put_u64(o.plugin + ENGINE_AT, script.engine == "missing" ? 0 : reinterpret_cast<uintptr_t>(o.engine));
    put_u64(o.engine, image_address(s.plugin_image, "newtone.engine_class"));
    put_u64(o.engine + EFFECT_AT, reinterpret_cast<uintptr_t>(o.effect));
    o.engine[READY_AT] = script.engine == "not-ready" ? 0 : 1;
    uint32_t magic = script.engine == "bad-magic" ? 0x4B6E6343 : VST_MAGIC;
    std::memcpy(o.effect, &magic, 4);
    // A dispatcher outside the engine module: the plugin module's routine.
    uintptr_t dispatcher = script.engine == "foreign-dispatcher" ? image_address(s.plugin_image, "newtone.noop")
                                                                  : image_address(s.engine_image, "engine.dispatcher");
    put_u64(o.effect + 8, dispatcher);
}

}  // namespace

// Returns 0 when the images cannot be built. Asking again for the same slot gives the same address
// and keeps its project.
uintptr_t engine_newtone_plugin(int track, int slot) {
    std::string error;
    if (!build_images(error)) return 0;
    auto& o = state().slots[{track, slot}];
    if (!o) o = std::make_unique<Objects>();
    lay_out(*o, track, slot);
    return reinterpret_cast<uintptr_t>(o->plugin);
}

void engine_newtone_script(const NewtoneScript& script) {
    state().script = script;
    // Objects already handed out are laid out again in place, so a new script takes effect through
    // pointers the caller holds.
    for (auto& [target, o] : state().slots) lay_out(*o, target.first, target.second);
}

NewtoneCalls engine_newtone_calls() { return state().calls; }

// Destroys the slot objects, so plugin, effect and chunk pointers obtained earlier become invalid.
// The images and their module entries remain for the next use.
void engine_newtone_reset() {
    NewtoneState& s = state();
    s.slots.clear();
    s.script = {};
    s.calls = {};
}
