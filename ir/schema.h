// ir/schema.h: the fields of every IR record with fixed keys, each described once. The table of
// a record drives its canonical writer, its value-tree form and its reader (ir/cbor_form.cpp);
// adding a field to a node kind is one line here.
#pragma once

#include <tuple>

#include "core/fields.h"
#include "ir/flow.h"
#include "ir/node.h"

namespace qm::record {

// ---- the records inside nodes ----

template <> struct Fields<Span> {
    static constexpr auto list = std::tuple{field("file", &Span::file), field("line", &Span::line),
                                            field("column", &Span::column)};
};

// The one shape of the five reference types.
template <> struct Fields<Reference> {
    static constexpr auto list =
        std::tuple{field("name", &Reference::name), field("version", &Reference::version)};
};

template <> struct Fields<Ctx> {
    static constexpr auto list =
        std::tuple{field("budget", &Ctx::budget), field("sources", &Ctx::sources)};
};

template <> struct Fields<Step> {
    static constexpr auto list =
        std::tuple{field("reasoner", &Step::reasoner), field("tools", &Step::tools),
                   field("check", &Step::check), field("ctx", &Step::ctx),
                   // A step without fallbacks has no "fallbacks" key at all.
                   field("fallbacks", &Step::fallbacks, Presence::OmitEmpty)};
};

template <> struct Fields<RouteArm> {
    static constexpr auto list =
        std::tuple{field("when", &RouteArm::when), field("then", &RouteArm::then)};
};

// ---- the payloads of the node kinds (a `step` node's payload is its `Step`) ----

template <> struct Fields<kind::Seq> {
    static constexpr auto list = std::tuple{field("children", &kind::Seq::children)};
};
template <> struct Fields<kind::Par> {
    static constexpr auto list =
        std::tuple{field("branches", &kind::Par::branches), field("join", &kind::Par::join)};
};
template <> struct Fields<kind::Route> {
    static constexpr auto list =
        std::tuple{field("router", &kind::Route::router), field("arms", &kind::Route::arms),
                   field("default", &kind::Route::default_)};
};
template <> struct Fields<kind::Repair> {
    static constexpr auto list =
        std::tuple{field("body", &kind::Repair::body), field("verifier", &kind::Repair::verifier),
                   field("k", &kind::Repair::k)};
};
template <> struct Fields<kind::Gate> {
    static constexpr auto list =
        std::tuple{field("policy", &kind::Gate::policy), field("body", &kind::Gate::body),
                   field("on_deny", &kind::Gate::on_deny), field("timeout", &kind::Gate::timeout)};
};
template <> struct Fields<kind::Sub> {
    static constexpr auto list =
        std::tuple{field("flow", &kind::Sub::flow), field("attenuate", &kind::Sub::attenuate)};
};
template <> struct Fields<kind::Agent> {
    static constexpr auto list =
        std::tuple{field("step", &kind::Agent::step), field("max_steps", &kind::Agent::max_steps),
                   field("stop", &kind::Agent::stop)};
};
template <> struct Fields<kind::MapDyn> {
    static constexpr auto list = std::tuple{
        field("producer", &kind::MapDyn::producer), field("worker", &kind::MapDyn::worker),
        field("max_fanout", &kind::MapDyn::max_fanout), field("join", &kind::MapDyn::join)};
};
template <> struct Fields<kind::Quorum> {
    static constexpr auto list =
        std::tuple{field("branches", &kind::Quorum::branches), field("n", &kind::Quorum::n),
                   field("k", &kind::Quorum::k)};
};
template <> struct Fields<kind::Race> {
    static constexpr auto list =
        std::tuple{field("branches", &kind::Race::branches), field("accept", &kind::Race::accept)};
};
template <> struct Fields<kind::Loop> {
    static constexpr auto list =
        std::tuple{field("body", &kind::Loop::body), field("cond", &kind::Loop::cond),
                   field("max_k", &kind::Loop::max_k)};
};
template <> struct Fields<kind::Recover> {
    static constexpr auto list =
        std::tuple{field("body", &kind::Recover::body), field("on", &kind::Recover::on),
                   field("fallback", &kind::Recover::fallback)};
};

// ---- nodes and flows ----

template <> struct Fields<Node> {
    static constexpr auto list =
        std::tuple{field("kind", &Node::kind), field("grants", &Node::grants),
                   field("declared_grants", &Node::declared_grants), field("budget", &Node::budget),
                   field("span", &Node::span)};
};

template <> struct Fields<Flow> {
    static constexpr auto list =
        std::tuple{field("name", &Flow::name), field("root", &Flow::root),
                   field("nodes", &Flow::nodes), field("budget", &Flow::budget),
                   // A flow map without "profiles" claims none.
                   field("profiles", &Flow::profiles, Presence::Defaulted)};
};

} // namespace qm::record
