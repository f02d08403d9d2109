// What the machine's loader keeps and does: the modules, their TLS slots,
// the heap and the stand-ins, and the steps that place, map, relocate and
// bind a module. Shared by the loader and the calls, not by users.
#pragma once

#include "machine.h"
#include "stand_ins.h"

#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace host
{

// An image takes whole pages.
inline uint32_t mapped_size(const PeImage &image)
{
    return layout::align_up(image.size_of_image(), layout::page);
}

// What the machine keeps of a module. Unloading marks it so and lets its
// image go; handles keep the rest.
struct ModuleRecord {
    std::string name;
    PeImage image;
    uint32_t base = 0;
    std::optional<uint32_t> tls_slot;
    uint32_t tls_block = 0; // the slot's copy of the template, from the heap
    bool loaded = true;
};

// What the loader keeps: the modules, their TLS slots, the heap and the
// stand-ins their imports are bound to.
struct Machine::Loader {
    Emulator &emulator;
    Heap heap;
    std::list<std::shared_ptr<ModuleRecord>> modules;
    std::vector<bool> tls_slot_used = std::vector<bool>(layout::tls_slots);
    std::map<std::string, uint32_t> bindings; // "dll!function", lower case
    std::vector<const StandIn *> stubs;       // by stub index

    explicit Loader(Emulator &emulator) : emulator(emulator), heap(emulator) {}

    std::optional<std::string> occupant(uint32_t base, uint32_t size) const;
    uint32_t place(const PeImage &image) const;
    void map(const ModuleRecord &module);
    void fill(const ModuleRecord &module);
    void relocate(const ModuleRecord &module);
    void bind_imports(const ModuleRecord &module);
    void set_up_tls(ModuleRecord &module);
    void release_tls(ModuleRecord &module);
    void set_up_stand_ins();
    std::vector<Allocation> allocations() const;
    void on_interrupt(uint32_t number, uint32_t eip);

    // Gives back a module's memory (release_tls its TLS slot); the module
    // stays listed.
    void release(const ModuleRecord &module) { emulator.unmap(module.base, mapped_size(module.image)); }
};

} // namespace host
