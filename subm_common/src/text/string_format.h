#pragma once
// printf-style formatting into a wide or a narrow string:
//
//     wstring_format(L"%ls: Thread %02u", name, n);
//     string_format("DURATION: %d ms", ms);
//
// The format must be a compile-time constant (normally a literal), and it is checked against the
// argument types while building: a conversion whose argument has the wrong kind or size, too few
// or too many arguments, "%n" and positional arguments do not compile. Arguments are plain values
// only: integers, enums, floating-point numbers and pointers ("%s" takes a char pointer, "%ls" a
// wchar_t pointer).
//
// wstring_format returns an empty string when the text needs more than 2046 characters;
// string_format cuts the text to its first 2046 bytes. Both return an empty string when the C
// library reports an error (such as a character the locale cannot convert) or the text is empty.

#include <array>
#include <cstddef>
#include <string>
#include <type_traits>

namespace string_format_detail {

// Called only from the compile-time check when it fails. They are not constexpr, so reaching one
// stops the build, and the compiler's message names the fault.
void format_has_too_few_arguments();
void format_has_too_many_arguments();
void format_argument_does_not_match_conversion();
void format_star_argument_is_not_int();
void format_conversion_is_not_supported();
void format_ends_inside_a_conversion();

enum class ArgKind { Int, Int64, Double, LongDouble, CharPtr, WCharPtr, OtherPtr, Unsupported };

template <class T>
consteval ArgKind KindOf() {
    using U = std::remove_cv_t<T>;
    if constexpr (std::is_pointer_v<U>) {
        using P = std::remove_cv_t<std::remove_pointer_t<U>>;
        if constexpr (std::is_same_v<P, char>) {
            return ArgKind::CharPtr;
        } else if constexpr (std::is_same_v<P, wchar_t>) {
            return ArgKind::WCharPtr;
        } else {
            return ArgKind::OtherPtr;
        }
    } else if constexpr (std::is_integral_v<U> || std::is_enum_v<U>) {
        if constexpr (sizeof(U) <= sizeof(int)) {
            return ArgKind::Int;  // promoted to int or unsigned int
        } else if constexpr (sizeof(U) == 8) {
            return ArgKind::Int64;
        } else {
            return ArgKind::Unsupported;
        }
    } else if constexpr (std::is_same_v<U, float> || std::is_same_v<U, double>) {
        return ArgKind::Double;
    } else if constexpr (std::is_same_v<U, long double>) {
        return ArgKind::LongDouble;
    } else {
        return ArgKind::Unsupported;
    }
}

template <class CharT, size_t N>
consteval void CheckFormat(const CharT* f, const std::array<ArgKind, N>& kinds) {
    static_assert(sizeof(long) == 8, "length modifiers below assume an LP64 platform");
    size_t next = 0;
    auto take = [&](bool (*fits)(ArgKind)) {
        if (next >= N) {
            format_has_too_few_arguments();
        } else if (!fits(kinds[next])) {
            format_argument_does_not_match_conversion();
        }
        ++next;
    };
    auto is_int = [](ArgKind k) { return k == ArgKind::Int; };
    auto is_int64 = [](ArgKind k) { return k == ArgKind::Int64; };
    auto is_double = [](ArgKind k) { return k == ArgKind::Double; };
    auto is_long_double = [](ArgKind k) { return k == ArgKind::LongDouble; };
    auto is_char_ptr = [](ArgKind k) { return k == ArgKind::CharPtr; };
    auto is_wchar_ptr = [](ArgKind k) { return k == ArgKind::WCharPtr; };
    auto is_any_ptr = [](ArgKind k) {
        return k == ArgKind::CharPtr || k == ArgKind::WCharPtr || k == ArgKind::OtherPtr;
    };
    auto is_digit = [](CharT c) { return c >= CharT('0') && c <= CharT('9'); };

    for (size_t i = 0; f[i] != CharT(0); ++i) {
        if (f[i] != CharT('%')) {
            continue;
        }
        ++i;
        if (f[i] == CharT('%')) {
            continue;
        }
        // flags
        while (f[i] == CharT('-') || f[i] == CharT('+') || f[i] == CharT(' ') || f[i] == CharT('#') ||
               f[i] == CharT('0') || f[i] == CharT('\'') || f[i] == CharT('I')) {
            ++i;
        }
        // width
        if (f[i] == CharT('*')) {
            if (next >= N) {
                format_has_too_few_arguments();
            } else if (kinds[next] != ArgKind::Int) {
                format_star_argument_is_not_int();
            }
            ++next;
            ++i;
        } else {
            while (is_digit(f[i])) {
                ++i;
            }
            if (f[i] == CharT('$')) {
                format_conversion_is_not_supported();  // positional arguments
            }
        }
        // precision
        if (f[i] == CharT('.')) {
            ++i;
            if (f[i] == CharT('*')) {
                if (next >= N) {
                    format_has_too_few_arguments();
                } else if (kinds[next] != ArgKind::Int) {
                    format_star_argument_is_not_int();
                }
                ++next;
                ++i;
            } else {
                while (is_digit(f[i])) {
                    ++i;
                }
            }
        }
        // length modifier: 0 none, 1 long or 64-bit, 2 long double
        int length = 0;
        if (f[i] == CharT('h')) {
            ++i;
            if (f[i] == CharT('h')) {
                ++i;
            }
        } else if (f[i] == CharT('l')) {
            length = 1;
            ++i;
            if (f[i] == CharT('l')) {
                ++i;
            }
        } else if (f[i] == CharT('q') || f[i] == CharT('j') || f[i] == CharT('z') || f[i] == CharT('Z') ||
                   f[i] == CharT('t')) {
            length = 1;
            ++i;
        } else if (f[i] == CharT('L')) {
            length = 2;
            ++i;
        }
        const CharT c = f[i];
        if (c == CharT(0)) {
            format_ends_inside_a_conversion();
            return;
        }
        switch (static_cast<char32_t>(c)) {
            case U'd':
            case U'i':
            case U'o':
            case U'u':
            case U'x':
            case U'X':
                if (length == 2) {
                    format_conversion_is_not_supported();
                }
                take(length == 1 ? +is_int64 : +is_int);
                break;
            case U'c':
            case U'C':
                take(is_int);
                break;
            case U'e':
            case U'E':
            case U'f':
            case U'F':
            case U'g':
            case U'G':
            case U'a':
            case U'A':
                take(length == 2 ? +is_long_double : +is_double);
                break;
            case U's':
                take(length == 1 ? +is_wchar_ptr : +is_char_ptr);
                break;
            case U'S':
                take(is_wchar_ptr);
                break;
            case U'p':
                take(is_any_ptr);
                break;
            case U'm':
                break;  // the text of errno, takes no argument
            default:
                format_conversion_is_not_supported();  // "%n" and unknown conversions
                break;
        }
    }
    if (next < N) {
        format_has_too_many_arguments();
    }
}

template <class CharT, class... Args>
class FormatLiteral {
public:
    consteval FormatLiteral(const CharT* f) : f_(f) {
        CheckFormat<CharT>(f, std::array<ArgKind, sizeof...(Args)>{KindOf<Args>()...});
    }
    const CharT* get() const { return f_; }

private:
    const CharT* f_;
};

template <class T>
auto PassArg(T v) {
    if constexpr (std::is_enum_v<T>) {
        return static_cast<std::underlying_type_t<T>>(v);
    } else {
        return v;
    }
}

// Format into a stack buffer; the C library's bounded formatted print does the work.
std::wstring FormatWide(const wchar_t* format, ...);
std::string FormatNarrow(const char* format, ...);

}  // namespace string_format_detail

template <class... Args>
using WFormatLiteral = string_format_detail::FormatLiteral<wchar_t, std::type_identity_t<Args>...>;
template <class... Args>
using FormatLiteral = string_format_detail::FormatLiteral<char, std::type_identity_t<Args>...>;

template <class... Args>
std::wstring wstring_format(WFormatLiteral<Args...> format, Args... args) {
    return string_format_detail::FormatWide(format.get(), string_format_detail::PassArg(args)...);
}

template <class... Args>
std::string string_format(FormatLiteral<Args...> format, Args... args) {
    return string_format_detail::FormatNarrow(format.get(), string_format_detail::PassArg(args)...);
}
