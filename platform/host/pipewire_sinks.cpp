/*
 * Asks the PipeWire server for its audio outputs and builds the stream properties for recording
 * one of them. pipewire_sinks connects, hooks its listeners and runs a main loop on the calling
 * thread. The callbacks share one Query on that call's stack: globals add to its list, and the end
 * of the listing, a core error or a timeout quits the loop. A host without the library or a
 * reachable server gives an empty list, not an error.
 */
#include "platform/host/pipewire_sinks.h"

#include <dlfcn.h>
#include <pipewire/pipewire.h>
#include <strings.h>

#include <cstring>

namespace host {

namespace {

// The library's functions, looked up when first asked for (the programs do
// not link it: a host without PipeWire runs them all the same). What the
// headers define inline (the protocol's method calls, the loop's timers)
// needs no lookup.
struct Api {
    // decltype takes only the signature from the header, so no reference to the library's symbol
    // is left for the linker.
    decltype(&pw_init) init = nullptr;
    decltype(&pw_main_loop_new) loop_new = nullptr;
    decltype(&pw_main_loop_get_loop) get_loop = nullptr;
    decltype(&pw_main_loop_run) run = nullptr;
    decltype(&pw_main_loop_quit) quit = nullptr;
    decltype(&pw_main_loop_destroy) loop_destroy = nullptr;
    decltype(&pw_context_new) context_new = nullptr;
    decltype(&pw_context_connect) connect = nullptr;
    decltype(&pw_context_destroy) context_destroy = nullptr;
    decltype(&pw_core_disconnect) disconnect = nullptr;
    decltype(&pw_proxy_destroy) proxy_destroy = nullptr;
};

// The lookup runs once, and a failure is remembered too: later calls return null without trying
// again. The library is never closed after success, since the table points into it.
const Api* api() {
    static const Api* loaded = []() -> const Api* {
        void* lib = dlopen("libpipewire-0.3.so.0", RTLD_NOW | RTLD_LOCAL);
        if (!lib) return nullptr;
        static Api a;
        bool all = true;
        auto get = [&](auto& fn, const char* name) {
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(lib, name));
            // One missing function refuses the whole table, so callers check only the table's
            // pointer and never a single entry.
            all = all && fn;
        };
        get(a.init, "pw_init");
        get(a.loop_new, "pw_main_loop_new");
        get(a.get_loop, "pw_main_loop_get_loop");
        get(a.run, "pw_main_loop_run");
        get(a.quit, "pw_main_loop_quit");
        get(a.loop_destroy, "pw_main_loop_destroy");
        get(a.context_new, "pw_context_new");
        get(a.connect, "pw_context_connect");
        get(a.context_destroy, "pw_context_destroy");
        get(a.disconnect, "pw_core_disconnect");
        get(a.proxy_destroy, "pw_proxy_destroy");
        if (!all) return nullptr;
        // PipeWire must be initialised before its other functions are called; doing it here ties
        // it to the single load.
        a.init(nullptr, nullptr);
        return &a;
    }();
    return loaded;
}

struct Query {
    const Api* api;
    pw_main_loop* loop;
    int seq = 0;
    std::vector<PipeWireSink> sinks;
};

void on_global(void* data, uint32_t, uint32_t, const char* type, uint32_t, const spa_dict* props) {
    auto* q = static_cast<Query*>(data);
    if (!props || std::strcmp(type, PW_TYPE_INTERFACE_Node) != 0) return;
    const char* media = spa_dict_lookup(props, PW_KEY_MEDIA_CLASS);
    // The whole class must match, whatever its case: "audio/sink" is taken, "Audio/Source" is not.
    if (!media || strcasecmp(media, "Audio/Sink") != 0) return;
    const char* description = spa_dict_lookup(props, PW_KEY_NODE_DESCRIPTION);
    const char* name = spa_dict_lookup(props, PW_KEY_NODE_NAME);
    if (description && name) q->sinks.push_back(PipeWireSink{description, name});
}

// The server has sent every global it had when asked: the list is whole.
void on_done(void* data, uint32_t id, int seq) {
    auto* q = static_cast<Query*>(data);
    // Only the reply to our own sync counts; a done with another number leaves the loop running.
    if (id == PW_ID_CORE && seq == q->seq) q->api->quit(q->loop);
}

void on_error(void* data, uint32_t id, int, int, const char*) {
    auto* q = static_cast<Query*>(data);
    // An error on the core ends the wait with whatever was gathered so far; one on another object
    // does not.
    if (id == PW_ID_CORE) q->api->quit(q->loop);
}

void on_timeout(void* data, uint64_t) {
    auto* q = static_cast<Query*>(data);
    q->api->quit(q->loop);
}

}  // namespace

std::vector<PipeWireSink> pipewire_sinks() {
    const Api* a = api();
    if (!a) return {};
    Query q{a, a->loop_new(nullptr), 0, {}};
    if (!q.loop) return {};
    pw_loop* loop = a->get_loop(q.loop);
    pw_context* context = a->context_new(loop, nullptr, 0);
    pw_core* core = context ? a->connect(context, nullptr, 0) : nullptr;
    if (core) {
        pw_registry* registry = pw_core_get_registry(core, PW_VERSION_REGISTRY, 0);
        pw_registry_events registry_events{};
        registry_events.version = PW_VERSION_REGISTRY_EVENTS;
        registry_events.global = on_global;
        pw_core_events core_events{};
        core_events.version = PW_VERSION_CORE_EVENTS;
        core_events.done = on_done;
        core_events.error = on_error;
        spa_hook registry_listener{}, core_listener{};
        pw_registry_add_listener(registry, &registry_listener, &registry_events, &q);
        pw_core_add_listener(core, &core_listener, &core_events, &q);
        // Sent after the registry request: the server answers in order, so this sync's done comes
        // behind the globals.
        q.seq = pw_core_sync(core, PW_ID_CORE, 0);
        // A server that never answers is no server.
        spa_source* timer = pw_loop_add_timer(loop, on_timeout, &q);
        // One second from now, relative (false) and without a repeat interval (null). It bounds
        // the whole listing, and sinks already received are still returned.
        timespec second{1, 0};
        pw_loop_update_timer(loop, timer, &second, nullptr, false);
        a->run(q.loop);
        // The timer and hooks refer to this stack frame, so they go first; then the registry
        // before its core, the core before its context, and the loop last.
        pw_loop_destroy_source(loop, timer);
        spa_hook_remove(&core_listener);
        spa_hook_remove(&registry_listener);
        a->proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
        a->disconnect(core);
    }
    if (context) a->context_destroy(context);
    a->loop_destroy(q.loop);
    return q.sinks;
}

std::string pipewire_monitor_props(const std::string& node_name) {
    // SPA JSON: the name quoted, its quotes and backslashes escaped.
    std::string quoted;
    // A node called a"b comes out as a\"b, so the quote cannot end the string early.
    for (char c : node_name) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return "{ stream.capture.sink = true target.object = \"" + quoted + "\" }";
}

}  // namespace host
