// ir/node_map.h: `NodeMap`, a map from node ids to values, ordered by id and stored contiguously.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <stdexcept>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "ir/node.h"

namespace qm {

// A map from node ids to values with the interface of an ordered std::map, for the per-node
// results of the compiler. The entries sit in one vector in the order they were inserted, and
// an index by id (4 bytes an id) finds each in constant time and walks them in id order; so
// inserting, probing or walking a map of 100k nodes costs per node what it costs for 1k (a
// tree's nodes scatter over the heap, and every step of a walk or search misses the cache).
//
// The index covers the ids below about twice the number of entries; an id beyond it (an
// unvalidated flow may name one far outside its arena) goes to a short sorted list instead, so
// that a stray large id costs nothing like an index of its size. Walks visit the indexed ids,
// then the listed ones, which are all larger.
//
// Unlike std::map, inserting invalidates pointers and references into the map, and inserting
// or erasing invalidates its iterators.
template <class T> class NodeMap {
    template <bool Const> class Iterator;

public:
    using key_type = NodeId;
    using mapped_type = T;
    using value_type = std::pair<NodeId, T>;
    using size_type = std::size_t;
    using iterator = Iterator<false>;
    using const_iterator = Iterator<true>;

    NodeMap() = default;
    // As for std::map, the first of two entries with one id is kept.
    NodeMap(std::initializer_list<value_type> entries) {
        for (const auto &entry : entries)
            try_emplace(entry.first, entry.second);
    }

    iterator begin() { return {this, first_from(0)}; }
    iterator end() { return {this, stop()}; }
    const_iterator begin() const { return {this, first_from(0)}; }
    const_iterator end() const { return {this, stop()}; }
    size_type size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    void clear() {
        entries_.clear();
        slot_.clear();
        far_.clear();
    }
    // Room for `entries` entries with ids below `ids`, so that filling the map allocates once.
    void reserve(size_type entries, size_type ids) {
        entries_.reserve(entries);
        if (ids <= index_limit(entries))
            grow_index(ids);
    }

    iterator find(NodeId id) { return {this, cursor_of(id)}; }
    const_iterator find(NodeId id) const { return {this, cursor_of(id)}; }
    bool contains(NodeId id) const { return position(id) != NONE; }
    size_type count(NodeId id) const { return contains(id) ? 1 : 0; }

    T &at(NodeId id) { return entries_[checked(id)].second; }
    const T &at(NodeId id) const { return entries_[checked(id)].second; }
    T &operator[](NodeId id) { return try_emplace(id).first->second; }

    template <class... Args> std::pair<iterator, bool> try_emplace(NodeId id, Args &&...args) {
        if (position(id) != NONE)
            return {find(id), false};
        entries_.emplace_back(std::piecewise_construct, std::forward_as_tuple(id),
                              std::forward_as_tuple(std::forward<Args>(args)...));
        enter(id, entries_.size() - 1);
        return {find(id), true};
    }
    template <class... Args> std::pair<iterator, bool> emplace(NodeId id, Args &&...args) {
        return try_emplace(id, std::forward<Args>(args)...);
    }
    // The hint is not needed: the index finds the place.
    template <class... Args> iterator emplace_hint(const_iterator, NodeId id, Args &&...args) {
        return try_emplace(id, std::forward<Args>(args)...).first;
    }
    std::pair<iterator, bool> insert(value_type entry) {
        return try_emplace(entry.first, std::move(entry.second));
    }
    template <class V> std::pair<iterator, bool> insert_or_assign(NodeId id, V &&value) {
        if (const std::size_t p = position(id); p != NONE) {
            entries_[p].second = std::forward<V>(value);
            return {find(id), false};
        }
        return try_emplace(id, std::forward<V>(value));
    }
    // The last entry takes the erased one's place in the vector.
    size_type erase(NodeId id) {
        const std::size_t p = position(id);
        if (p == NONE)
            return 0;
        leave(id);
        if (p + 1 != entries_.size()) {
            entries_[p] = std::move(entries_.back());
            leave(entries_[p].first);
            enter(entries_[p].first, p);
        }
        entries_.pop_back();
        return 1;
    }

    // Equal when the same ids map to equal values.
    friend bool operator==(const NodeMap &a, const NodeMap &b) {
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
    }

private:
    static constexpr std::size_t NONE = static_cast<std::size_t>(-1);

    // A position in a walk: an id below the index's size, or the index's size plus a place in
    // `far_`; stop() is one past the last.
    std::size_t stop() const { return slot_.size() + far_.size(); }
    std::size_t first_from(std::size_t cursor) const {
        while (cursor < slot_.size() && slot_[cursor] == 0)
            ++cursor;
        return cursor;
    }
    const value_type &entry_at(std::size_t cursor) const {
        return entries_[cursor < slot_.size() ? slot_[cursor] - 1
                                              : far_[cursor - slot_.size()].second];
    }

    static std::size_t index_limit(std::size_t entries) { return 2 * entries + 4096; }

    auto far_place(NodeId id) const {
        return std::lower_bound(far_.begin(), far_.end(), id,
                                [](const auto &e, NodeId key) { return e.first < key; });
    }
    std::size_t cursor_of(NodeId id) const {
        if (id < slot_.size())
            return slot_[id] == 0 ? stop() : id;
        const auto it = far_place(id);
        return it != far_.end() && it->first == id
                   ? slot_.size() + static_cast<std::size_t>(it - far_.begin())
                   : stop();
    }
    std::size_t position(NodeId id) const {
        const std::size_t cursor = cursor_of(id);
        return cursor == stop() ? NONE
                                : (cursor < slot_.size() ? slot_[cursor] - 1
                                                         : far_[cursor - slot_.size()].second);
    }
    std::size_t checked(NodeId id) const {
        const std::size_t p = position(id);
        if (p == NONE)
            throw std::out_of_range("NodeMap::at");
        return p;
    }

    // Widens the index to `ids` ids, moving the listed ids it now covers into it.
    void grow_index(std::size_t ids) {
        if (ids <= slot_.size())
            return;
        slot_.resize(ids, 0);
        const auto covered = std::partition_point(far_.begin(), far_.end(),
                                                  [ids](const auto &e) { return e.first < ids; });
        for (auto it = far_.begin(); it != covered; ++it)
            slot_[it->first] = static_cast<std::uint32_t>(it->second + 1);
        far_.erase(far_.begin(), covered);
    }
    void enter(NodeId id, std::size_t p) {
        if (id >= slot_.size() && id < index_limit(entries_.size()))
            grow_index(std::max<std::size_t>(static_cast<std::size_t>(id) + 1, 2 * slot_.size()));
        if (id < slot_.size())
            slot_[id] = static_cast<std::uint32_t>(p + 1);
        else
            far_.insert(far_place(id), {id, p});
    }
    void leave(NodeId id) {
        if (id < slot_.size())
            slot_[id] = 0;
        else
            far_.erase(far_place(id));
    }

    std::vector<value_type> entries_;                 // in the order inserted
    std::vector<std::uint32_t> slot_;                 // by id: 1 + position, 0 when absent
    std::vector<std::pair<NodeId, std::size_t>> far_; // ids beyond the index, ascending
};

template <class T> template <bool Const> class NodeMap<T>::Iterator {
    using Map = std::conditional_t<Const, const NodeMap, NodeMap>;

public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = NodeMap::value_type;
    using difference_type = std::ptrdiff_t;
    using reference = std::conditional_t<Const, const value_type &, value_type &>;
    using pointer = std::conditional_t<Const, const value_type *, value_type *>;

    Iterator() = default;
    Iterator(Map *map, std::size_t cursor) : map_(map), cursor_(cursor) {}
    // A mutable iterator converts to a const one.
    template <bool C = Const, class = std::enable_if_t<C>>
    Iterator(const Iterator<false> &other) : map_(other.map_), cursor_(other.cursor_) {}

    reference operator*() const { return const_cast<reference>(map_->entry_at(cursor_)); }
    pointer operator->() const { return &**this; }
    Iterator &operator++() {
        cursor_ = map_->first_from(cursor_ + 1);
        return *this;
    }
    Iterator operator++(int) {
        Iterator before = *this;
        ++*this;
        return before;
    }
    friend bool operator==(const Iterator &a, const Iterator &b) { return a.cursor_ == b.cursor_; }

private:
    friend class NodeMap;
    template <bool> friend class Iterator;
    Map *map_ = nullptr;
    std::size_t cursor_ = 0;
};

} // namespace qm
