// {fmt}'s compiled part, built into the program instead of linked from libfmt.so.
//
// libfmt.so would bring the shared C++ runtime back into a program that carries its own (see
// LODEMARK_STATIC_RUNTIME), and loading the two costs a pass with nothing to do more start-up
// time than its work. The formatting templates stay in the headers; this is the rest of the
// library, from the header {fmt} installs for the purpose, and the instantiations that
// fmt/format.h declares as compiled elsewhere.
#include <fmt/format-inl.h>

FMT_BEGIN_NAMESPACE
namespace detail {

template FMT_API auto thousands_sep_impl<char>(locale_ref) -> thousands_sep_result<char>;
template FMT_API auto thousands_sep_impl<wchar_t>(locale_ref) -> thousands_sep_result<wchar_t>;
template FMT_API auto decimal_point_impl(locale_ref) -> char;
template FMT_API auto decimal_point_impl(locale_ref) -> wchar_t;

}  // namespace detail
FMT_END_NAMESPACE
