// The outputs of a PipeWire server, asked through PipeWire's own protocol.
// SDL's "pipewire" driver lists capture devices and outputs by their
// descriptions and has no monitors; a stream records an output when it
// asks for it (stream.capture.sink) by its node name, which only PipeWire
// can tell from the description.
#pragma once

#include <string>
#include <vector>

namespace host {

struct PipeWireSink {
    std::string description;  // as SDL lists the output
    std::string node_name;    // what a stream names as its target
};

// Every output (Audio/Sink node) of the server the environment points at;
// none when libpipewire cannot be loaded or no server answers within a
// second. libpipewire is loaded only when this is called.
std::vector<PipeWireSink> pipewire_sinks();

// The properties (PIPEWIRE_PROPS) that make a capture stream record the
// output with node name `node_name`.
std::string pipewire_monitor_props(const std::string& node_name);

}  // namespace host
