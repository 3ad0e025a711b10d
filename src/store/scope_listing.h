// ScopeListing: every entry of the store grouped by scope, in a compact form
// for publishing runs over millions of entries.
//
// Addresses are appended one row at a time, in the order SQLite yields the
// rows; each scope keeps its addresses in that order.  An entry costs its
// text and a byte or two, not a heap string and a vector slot.  finish()
// sorts the scopes once, in ascending byte order; name(i) then gives the
// i-th scope in that order.  Views handed out stay valid while the listing
// lives; a listing is moved, never copied, and one moved from may only be
// destroyed or assigned to.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <type_traits>

namespace ferro {

class ScopeListing {
 public:
  ScopeListing();
  ~ScopeListing();
  ScopeListing(ScopeListing&&) noexcept;
  ScopeListing& operator=(ScopeListing&&) noexcept;
  ScopeListing(const ScopeListing&) = delete;
  ScopeListing& operator=(const ScopeListing&) = delete;

  // Appends `ip` to the end of `scope`'s addresses, creating the scope at
  // its first address.  Both texts are copied.
  void add(std::string_view ip, std::string_view scope);

  // Sorts the scopes; call once, after the last add().
  void finish();

  std::size_t size() const;

  // The i-th scope in byte order (after finish()).
  std::string_view name(std::size_t i) const;

  // Calls fn(std::string_view ip) for each address of the i-th scope, in row
  // order, while fn returns true.  Returns false when fn stopped it.
  template <typename Fn>
  bool forEachAddress(std::size_t i, Fn&& fn) const {
    using Callable = std::remove_reference_t<Fn>;
    return visitAddresses(
        i,
        [](void* callable, std::string_view ip) -> bool {
          return (*static_cast<Callable*>(callable))(ip);
        },
        const_cast<void*>(static_cast<const void*>(std::addressof(fn))));
  }

 private:
  // forEachAddress without the template: one indirect call per address.
  using AddressVisitor = bool (*)(void* callable, std::string_view ip);
  bool visitAddresses(std::size_t i, AddressVisitor visit, void* callable) const;

  struct Arena;  // the texts and the scopes (scope_listing.cc)
  std::unique_ptr<Arena> arena_;
};

}  // namespace ferro
