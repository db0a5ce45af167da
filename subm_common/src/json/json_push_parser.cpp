#include "json/json_push_parser.h"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

namespace JSON {

namespace {

using CharClass = Parser::CharacterClass;

constexpr std::array<CharClass, 128> MakeClassTable() {
    std::array<CharClass, 128> t{};
    for (int c = 0; c < 128; ++c) {
        CharClass cls = Parser::CharClass_OtherAscii;
        if (c == 0)
            cls = Parser::CharClass_Nul;
        else if (c == '\t')
            cls = Parser::CharClass_Tab;
        else if (c == '\n')
            cls = Parser::CharClass_LineFeed;
        else if (c == '\r')
            cls = Parser::CharClass_CarriageReturn;
        else if (c < 0x20)
            cls = Parser::CharClass_Control;
        else if (c == ' ')
            cls = Parser::CharClass_Space;
        else if (c == '"')
            cls = Parser::CharClass_Quote;
        else if (c == ':')
            cls = Parser::CharClass_Colon;
        else if (c == '/')
            cls = Parser::CharClass_Slash;
        else if (c == '\\')
            cls = Parser::CharClass_Backslash;
        else if (c == ',')
            cls = Parser::CharClass_Comma;
        else if (c == '.')
            cls = Parser::CharClass_FullStop;
        else if (c == '+')
            cls = Parser::CharClass_Plus;
        else if (c == '-')
            cls = Parser::CharClass_Minus;
        else if (c == '[')
            cls = Parser::CharClass_LeftBracket;
        else if (c == ']')
            cls = Parser::CharClass_RightBracket;
        else if (c == '{')
            cls = Parser::CharClass_LeftBrace;
        else if (c == '}')
            cls = Parser::CharClass_RightBrace;
        else if (c == '0')
            cls = Parser::CharClass_Zero;
        else if (c >= '1' && c <= '9')
            cls = Parser::CharClass_Digit;
        else if (c >= 'A' && c <= 'F')
            cls = Parser::CharClass_HexUpper;
        else if (c >= 'a' && c <= 'f')
            cls = Parser::CharClass_HexLower;
        else if ((c >= 'G' && c <= 'Z') || (c >= 'g' && c <= 'z'))
            cls = Parser::CharClass_Letter;
        t[static_cast<size_t>(c)] = cls;
    }
    return t;
}

constexpr std::array<CharClass, 128> kClassTable = MakeClassTable();

inline CharClass ClassOf(uint32_t unit) {
    return unit < 128 ? kClassTable[unit] : Parser::CharClass_NonAscii;
}

inline bool IsWhitespace(CharClass cls) {
    return cls >= Parser::CharClass_Tab && cls <= Parser::CharClass_Space;
}

inline bool IsWhitespaceUnit(wchar_t c) {
    return c == L' ' || c == L'\n' || c == L'\r' || c == L'\t';
}

// Stands in for a missing callback so that the parser never tests for null.
class NullCallback final : public IParserCallback {
public:
    void Reset() override {}
    void SyntaxError(ParseError_t) override {}
    void ObjectBegin() override {}
    void ObjectNext() override {}
    void ObjectEnd() override {}
    void ArrayBegin() override {}
    void ArrayNext() override {}
    void ArrayEnd() override {}
    void KeyStringBegin() override {}
    void KeyStringChar(unsigned int) override {}
    void KeyStringEnd() override {}
    void ValueStringBegin() override {}
    void ValueStringChar(unsigned int) override {}
    void ValueStringEnd() override {}
    void ValueLiteral(LiteralValue_t) override {}
    void ValueNumberInt(long) override {}
    void ValueNumberDbl(double) override {}
    void ValueNumberUInt(unsigned long) override {}
    void KeyStringChars(const wchar_t*, size_t) override {}
    void ValueStringChars(const wchar_t*, size_t) override {}
    void KeyStringLatin1(const unsigned char*, size_t) override {}
    void ValueStringLatin1(const unsigned char*, size_t) override {}
};

NullCallback g_nullCallback;

constexpr double kExactPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                  1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// A number keeps at most this many characters of text once its value is known not to need them.
constexpr size_t kNumberTextKeep = 4096;

}  // namespace

const char* ParseErrorText(uint32_t code) noexcept {
    static const char* const kTexts[] = {
        "no error",
        "value expected",
        "invalid end stream chars",
        "mismatch or unclosed square brackets",
        "comma or right square bracket expected",
        "mismatch or unclosed curly braces",
        "key string expected",
        "colon separator expected",
        "comma or right curly brace expected",
        "invalid character in string",
        "invalid escape sequence in string",
        "number digit expected",
        "integer digits overflow",
        "fractional digits overflow",
        "exponent digits overflow",
        "wrong number syntax",
        "invalid comma character",
        "wrong literal character",
        "misplaced extra brace or bracket",
        "unclosed string",
        "unclosed/missing brace or bracket",
        "nesting too deep",
    };
    return code < sizeof(kTexts) / sizeof(kTexts[0]) ? kTexts[code] : "unidentified parser error";
}

void IParserCallback::ValueNumberUInt(unsigned long value) {
    ValueNumberInt(static_cast<long>(value));
}

void IParserCallback::KeyStringChars(const wchar_t* chars, size_t count) {
    for (size_t i = 0; i < count; ++i)
        KeyStringChar(static_cast<unsigned int>(chars[i]));
}

void IParserCallback::ValueStringChars(const wchar_t* chars, size_t count) {
    for (size_t i = 0; i < count; ++i)
        ValueStringChar(static_cast<unsigned int>(chars[i]));
}

void IParserCallback::KeyStringLatin1(const unsigned char* units, size_t count) {
    for (size_t i = 0; i < count; ++i)
        KeyStringChar(units[i]);
}

void IParserCallback::ValueStringLatin1(const unsigned char* units, size_t count) {
    for (size_t i = 0; i < count; ++i)
        ValueStringChar(units[i]);
}

IParser* CreateParser(IParserCallback* callback) {
    return new Parser(callback);
}

Parser::Parser(IParserCallback* callback)
    : m_callback(callback != nullptr ? callback : &g_nullCallback), m_userCallback(callback) {
    m_nesting.reserve(32);
}

void Parser::SetCallback(IParserCallback* callback) {
    m_userCallback = callback;
    m_callback = callback != nullptr ? callback : &g_nullCallback;
}

void Parser::Reset() {
    m_step = ParseStep_ExpectBomChar;
    m_unitCounter = 0;
    m_nesting.clear();
    BeginNumber();
    m_negative = false;
    if (m_numText.capacity() > kNumberTextKeep)
        std::string().swap(m_numText);
    m_escapeValue = 0;
    m_inKey = false;
    m_error = false;
    m_lastError = ParseError_NoError;
    m_callback->Reset();
}

// ---------------------------------------------------------------- helpers

void Parser::Parser_SetNotifySyntaxError(ParseError_t error) {
    m_error = true;
    m_lastError = error;
    m_callback->SyntaxError(error);
}

void Parser::Parser_HandleEndValue() {
    if (m_nesting.empty()) {
        m_step = ParseStep_FinalState;
        return;
    }
    ParserNestingState& top = m_nesting.back();
    ++top.count;
    m_step = top.type == Nesting_Object ? ParseStep_ObjectExpectValueSeparator
                                        : ParseStep_ArrayExpectValueSeparator;
}

void Parser::Parser_CountEndValue() {
    if (!m_nesting.empty())
        ++m_nesting.back().count;
}

void Parser::Parser_HandleNextValueOrObject() {
    if (m_nesting.empty()) {
        Parser_SetNotifySyntaxError(ParseError_InvalidComma);
    } else if (m_nesting.back().type == Nesting_Object) {
        m_step = ParseStep_ObjectExpectKey;
        m_callback->ObjectNext();
    } else {
        m_step = ParseStep_ArrayExpectValue;
        m_callback->ArrayNext();
    }
}

bool Parser::Parser_HandleEndNesting(ParserNestingType type) {
    if (m_nesting.empty()) {
        Parser_SetNotifySyntaxError(ParseError_MisplacedBraceOrBracket);
        return false;
    }
    if (m_nesting.back().type != type) {
        Parser_SetNotifySyntaxError(m_nesting.back().type == Nesting_Object
                                        ? ParseError_CurlyBracesMismatch
                                        : ParseError_SquareBracketsMismatch);
        return false;
    }
    m_nesting.pop_back();
    Parser_HandleEndValue();
    return true;
}

void Parser::Parser_HandleBeginNesting(ParserNestingType type) {
    m_nesting.push_back({type, 0});
}

void Parser::Parser_HandleEndStringEscape() {
    m_step = ParseStep_StringNextChar;
    if (m_inKey)
        m_callback->KeyStringChar(m_escapeValue);
    else
        m_callback->ValueStringChar(m_escapeValue);
}

// ---------------------------------------------------------------- numbers

void Parser::BeginNumber() {
    m_intPart = 0;
    m_intDigits = 0;
    m_expPart = 0;
    m_expDigits = 0;
    m_fracDigits = 0;
    m_mantissa = 0;
    m_mantDigits = 0;
    m_fracLeadZeros = 0;
    m_mantTruncated = false;
    m_negative = false;
    m_expNegative = false;
    m_expSign = false;
    m_numText.clear();
}

void Parser::AddIntDigit(uint32_t digit) {
    uint64_t v = m_intPart;
    if (v > maxU64val / 10) {
        Parser_SetNotifySyntaxError(ParseError_IntegerDigitsOverflow);
        return;
    }
    v *= 10;
    const uint64_t limit = m_negative ? max64val + 1 : maxU64val;
    if (v > limit || limit - v < digit) {
        Parser_SetNotifySyntaxError(ParseError_IntegerDigitsOverflow);
        return;
    }
    m_intPart = v + digit;
    ++m_intDigits;
}

void Parser::EndIntPart(char letter) {
    // The integer part has no leading zeros and at most 19 digits: it starts the significand.
    m_mantissa = m_intPart;
    m_mantDigits = m_intPart != 0 ? m_intDigits : 0;
    m_numText.push_back(letter);
}

void Parser::AddFracDigit(uint32_t digit) {
    ++m_fracDigits;
    if (m_mantDigits == 0 && digit == 0)
        ++m_fracLeadZeros;
    else if (m_mantDigits < 19) {
        m_mantissa = m_mantissa * 10 + digit;
        ++m_mantDigits;
    } else {
        m_mantTruncated = true;
    }
    m_numText.push_back(static_cast<char>('0' + digit));
}

void Parser::AddExpDigit(uint32_t digit) {
    uint64_t v = static_cast<uint64_t>(m_expPart);
    if (v > max64val_divby10) {
        Parser_SetNotifySyntaxError(ParseError_ExponentDigitsOverflow);
        return;
    }
    v *= 10;
    if (max64val - v < digit) {
        Parser_SetNotifySyntaxError(ParseError_ExponentDigitsOverflow);
        return;
    }
    m_expPart = static_cast<int64_t>(v + digit);
    ++m_expDigits;
    m_numText.push_back(static_cast<char>('0' + digit));
}

double Parser::NumberToDouble() const {
    if (m_mantissa == 0)
        return m_negative ? -0.0 : 0.0;
    // Exact significand and an exactly representable power of ten: one correctly rounded
    // multiplication or division gives the nearest double.
    if (!m_mantTruncated && m_mantissa <= (uint64_t(1) << 53) && m_expPart <= 64 && m_fracDigits <= 64) {
        int e10 = (m_expNegative ? -int(m_expPart) : int(m_expPart)) - int(m_fracDigits);
        if (e10 >= -22 && e10 <= 22) {
            double v = static_cast<double>(m_mantissa);
            v = e10 < 0 ? v / kExactPow10[-e10] : v * kExactPow10[e10];
            return m_negative ? -v : v;
        }
    }
    // The exact conversion reads the whole token: sign, integer part, and the fraction and
    // exponent as they were read.
    std::string token;
    token.reserve(24 + m_numText.size());
    if (m_negative)
        token.push_back('-');
    char digits[24];
    token.append(digits, std::to_chars(digits, digits + sizeof digits, m_intPart).ptr);
    token += m_numText;
    double v = 0.0;
    auto result = std::from_chars(token.data(), token.data() + token.size(), v, std::chars_format::general);
    if (result.ec == std::errc::result_out_of_range) {
        // Decimal exponent of the first significant digit tells overflow from underflow.
        __int128 lead = m_intPart != 0 ? __int128(m_intDigits) - 1 : -(__int128(m_fracLeadZeros) + 1);
        lead += m_expNegative ? -__int128(m_expPart) : __int128(m_expPart);
        v = lead > 0 ? HUGE_VAL : 0.0;
        return m_negative ? -v : v;
    }
    return v;  // the text carries the sign
}

void Parser::Parser_HandleCompletedNumber() {
    if (m_fracDigits == 0 && m_expDigits == 0) {
        uint64_t magnitude = m_intPart;
        if (!m_negative && magnitude > max64val)
            m_callback->ValueNumberUInt(magnitude);
        else
            m_callback->ValueNumberInt(static_cast<long>(m_negative ? 0 - magnitude : magnitude));
    } else {
        m_callback->ValueNumberDbl(NumberToDouble());
    }
}

void Parser::NumberEndToken(CharacterClass cls) {
    switch (cls) {
        case CharClass_Nul:
            Parser_HandleEndValue();
            Parser_HandleCompletedNumber();
            if (!m_nesting.empty())
                Parser_SetNotifySyntaxError(ParseError_UnclosedBraceOrBracket);
            break;
        case CharClass_Tab:
        case CharClass_LineFeed:
        case CharClass_CarriageReturn:
        case CharClass_Space:
            Parser_HandleEndValue();
            Parser_HandleCompletedNumber();
            break;
        case CharClass_Comma:
            Parser_CountEndValue();
            Parser_HandleCompletedNumber();
            Parser_HandleNextValueOrObject();
            break;
        case CharClass_RightBracket:
            Parser_CountEndValue();
            Parser_HandleCompletedNumber();
            if (Parser_HandleEndNesting(Nesting_Array))
                m_callback->ArrayEnd();
            break;
        case CharClass_RightBrace:
            Parser_CountEndValue();
            Parser_HandleCompletedNumber();
            if (Parser_HandleEndNesting(Nesting_Object))
                m_callback->ObjectEnd();
            break;
        default:
            Parser_SetNotifySyntaxError(ParseError_WrongNumberSyntax);
            break;
    }
}

// ---------------------------------------------------------------- steps

void Parser::StartValue(uint32_t unit, CharacterClass cls, ParseError_t error) {
    switch (cls) {
        case CharClass_Quote:
            m_inKey = false;
            m_step = ParseStep_StringNextChar;
            m_callback->ValueStringBegin();
            return;
        case CharClass_Minus:
            BeginNumber();
            m_negative = true;
            m_step = ParseStep_NumberExpectIntDigit;
            return;
        case CharClass_Zero:
            BeginNumber();
            m_step = ParseStep_NumberExpectDot;
            return;
        case CharClass_Digit:
            BeginNumber();
            AddIntDigit(unit - '0');
            m_step = ParseStep_NumberRemIntDigits;
            return;
        case CharClass_LeftBracket:
        case CharClass_LeftBrace:
            if (m_nesting.size() >= kMaxNestingDepth) {
                Parser_SetNotifySyntaxError(ParseError_NestingTooDeep);
                return;
            }
            if (cls == CharClass_LeftBracket) {
                Parser_HandleBeginNesting(Nesting_Array);
                m_step = ParseStep_ArrayExpectValue;
                m_callback->ArrayBegin();
            } else {
                Parser_HandleBeginNesting(Nesting_Object);
                m_step = ParseStep_ObjectExpectKey;
                m_callback->ObjectBegin();
            }
            return;
        default:
            break;
    }
    if (unit == 'n' || unit == 't' || unit == 'f') {
        m_unitCounter = 1;
        m_step = unit == 'n'   ? ParseStep_Literal_null
                 : unit == 't' ? ParseStep_Literal_true
                               : ParseStep_Literal_false;
        return;
    }
    Parser_SetNotifySyntaxError(error);
}

bool Parser::Feed(uint32_t unit) {
    CharacterClass cls = ClassOf(unit);
    switch (m_step) {
        case ParseStep_ExpectBomChar:
            m_step = ParseStep_ExpectValue;
            if (unit == 0xFEFF)
                break;
            [[fallthrough]];
        case ParseStep_ExpectValue:
            if (!IsWhitespace(cls))
                StartValue(unit, cls, ParseError_ValueExpected);
            break;

        case ParseStep_ArrayExpectValue:
            if (IsWhitespace(cls))
                break;
            if (cls == CharClass_RightBracket && m_nesting.back().count == 0) {
                if (Parser_HandleEndNesting(Nesting_Array))
                    m_callback->ArrayEnd();
                break;
            }
            StartValue(unit, cls, ParseError_ValueExpected);
            break;

        case ParseStep_ArrayExpectValueSeparator:
            if (IsWhitespace(cls))
                break;
            if (cls == CharClass_Comma) {
                m_step = ParseStep_ArrayExpectValue;
                m_callback->ArrayNext();
            } else if (cls == CharClass_RightBracket) {
                if (Parser_HandleEndNesting(Nesting_Array))
                    m_callback->ArrayEnd();
            } else {
                Parser_SetNotifySyntaxError(ParseError_CommaOrRightSquareBracketExpected);
            }
            break;

        case ParseStep_ObjectExpectKey:
            if (IsWhitespace(cls))
                break;
            if (cls == CharClass_Quote) {
                m_inKey = true;
                m_step = ParseStep_StringNextChar;
                m_callback->KeyStringBegin();
            } else if (cls == CharClass_RightBrace && m_nesting.back().count == 0) {
                if (Parser_HandleEndNesting(Nesting_Object))
                    m_callback->ObjectEnd();
            } else {
                Parser_SetNotifySyntaxError(ParseError_KeyStringExpected);
            }
            break;

        case ParseStep_ObjectExpectKeySeparator:
            if (IsWhitespace(cls))
                break;
            if (cls == CharClass_Colon)
                m_step = ParseStep_ExpectValue;
            else
                Parser_SetNotifySyntaxError(ParseError_ColonSeparatorExpected);
            break;

        case ParseStep_ObjectExpectValueSeparator:
            if (IsWhitespace(cls))
                break;
            if (cls == CharClass_Comma) {
                m_step = ParseStep_ObjectExpectKey;
                m_callback->ObjectNext();
            } else if (cls == CharClass_RightBrace) {
                if (Parser_HandleEndNesting(Nesting_Object))
                    m_callback->ObjectEnd();
            } else {
                Parser_SetNotifySyntaxError(ParseError_CommaOrRightCurlyBraceExpected);
            }
            break;

        case ParseStep_StringNextChar:
            if (cls == CharClass_Quote) {
                if (m_inKey) {
                    m_inKey = false;
                    m_step = ParseStep_ObjectExpectKeySeparator;
                    m_callback->KeyStringEnd();
                } else {
                    Parser_HandleEndValue();
                    m_callback->ValueStringEnd();
                }
            } else if (cls == CharClass_Backslash) {
                m_escapeValue = 0;
                m_step = ParseStep_StringEscapeChar;
            } else if (cls >= CharClass_Space) {
                if (m_inKey)
                    m_callback->KeyStringChar(unit);
                else
                    m_callback->ValueStringChar(unit);
            } else {
                Parser_SetNotifySyntaxError(cls == CharClass_Nul ? ParseError_UnclosedString
                                                                 : ParseError_InvalidCharacterInString);
            }
            break;

        case ParseStep_StringEscapeChar:
            switch (unit) {
                case '"':
                case '/':
                case '\\':
                    m_escapeValue = unit;
                    break;
                case 'b':
                    m_escapeValue = 0x08;
                    break;
                case 'f':
                    m_escapeValue = 0x0C;
                    break;
                case 'n':
                    m_escapeValue = 0x0A;
                    break;
                case 'r':
                    m_escapeValue = 0x0D;
                    break;
                case 't':
                    m_escapeValue = 0x09;
                    break;
                case 'u':
                    m_escapeValue = 0;
                    m_unitCounter = 0;
                    m_step = ParseStep_StringEscapeDigits;
                    return true;
                default:
                    Parser_SetNotifySyntaxError(ParseError_InvalidEscapeSequence);
                    return false;
            }
            Parser_HandleEndStringEscape();
            break;

        case ParseStep_StringEscapeDigits: {
            uint32_t digit;
            if (cls == CharClass_Zero || cls == CharClass_Digit)
                digit = unit - '0';
            else if (cls == CharClass_HexUpper)
                digit = unit - 'A' + 10;
            else if (cls == CharClass_HexLower)
                digit = unit - 'a' + 10;
            else {
                Parser_SetNotifySyntaxError(ParseError_InvalidEscapeSequence);
                break;
            }
            m_escapeValue = m_escapeValue * 16 + digit;
            if (++m_unitCounter == 4)
                Parser_HandleEndStringEscape();
            break;
        }

        case ParseStep_NumberExpectIntDigit:
            if (cls == CharClass_Zero) {
                m_step = ParseStep_NumberExpectDot;
            } else if (cls == CharClass_Digit) {
                AddIntDigit(unit - '0');
                m_step = ParseStep_NumberRemIntDigits;
            } else {
                Parser_SetNotifySyntaxError(ParseError_NumberDigitExpected);
            }
            break;

        case ParseStep_NumberRemIntDigits:
            if (cls == CharClass_Zero || cls == CharClass_Digit) {
                AddIntDigit(unit - '0');
                break;
            }
            [[fallthrough]];
        case ParseStep_NumberExpectDot:
            if (cls == CharClass_FullStop) {
                EndIntPart('.');
                m_step = ParseStep_NumberFracDigits;
            } else if (unit == 'e' || unit == 'E') {
                EndIntPart('e');
                m_step = ParseStep_NumberExpoDigits;
            } else {
                NumberEndToken(cls);
            }
            break;

        case ParseStep_NumberFracDigits:
            if (cls == CharClass_Zero || cls == CharClass_Digit) {
                AddFracDigit(unit - '0');
            } else if (m_fracDigits == 0) {
                Parser_SetNotifySyntaxError(ParseError_NumberDigitExpected);
            } else if (unit == 'e' || unit == 'E') {
                m_numText.push_back('e');
                m_step = ParseStep_NumberExpoDigits;
            } else {
                NumberEndToken(cls);
            }
            break;

        case ParseStep_NumberExpoDigits:
            if (cls == CharClass_Zero || cls == CharClass_Digit) {
                AddExpDigit(unit - '0');
            } else if ((cls == CharClass_Plus || cls == CharClass_Minus) && m_expDigits == 0) {
                // One sign, right after the exponent letter.
                if (m_expSign) {
                    Parser_SetNotifySyntaxError(ParseError_NumberDigitExpected);
                    break;
                }
                m_expSign = true;
                if (cls == CharClass_Minus) {
                    m_expNegative = true;
                    m_numText.push_back('-');
                }
            } else if (m_expDigits == 0) {
                Parser_SetNotifySyntaxError(ParseError_NumberDigitExpected);
            } else {
                NumberEndToken(cls);
            }
            break;

        case ParseStep_Literal_null:
        case ParseStep_Literal_true:
        case ParseStep_Literal_false: {
            static constexpr const char* kLetters[] = {"null", "true", "false"};
            static constexpr LiteralValue_t kValues[] = {LiteralValue_Null, LiteralValue_True,
                                                         LiteralValue_False};
            int which = m_step - ParseStep_Literal_null;
            const char* letters = kLetters[which];
            if (unit != static_cast<unsigned char>(letters[m_unitCounter])) {
                Parser_SetNotifySyntaxError(ParseError_WrongLiteralCharacter);
                break;
            }
            if (letters[++m_unitCounter] == '\0') {
                Parser_HandleEndValue();
                m_callback->ValueLiteral(kValues[which]);
            }
            break;
        }

        case ParseStep_FinalState:
            if (!IsWhitespace(cls) && cls != CharClass_Nul)
                Parser_SetNotifySyntaxError(ParseError_InvalidEndStreamChars);
            break;
    }
    return !m_error;
}

bool Parser::Parse(unsigned int unit) {
    if (m_error)
        return false;
    return Feed(unit);
}

bool Parser::ParseEndStream() {
    if (m_error)
        return false;
    return Feed(0);
}

namespace {

// The unit a one-letter escape stands for, or 0 for a letter that is no such escape ('u' too).
constexpr std::array<uint8_t, 128> MakeEscapeTable() {
    std::array<uint8_t, 128> t{};
    t['"'] = '"';
    t['/'] = '/';
    t['\\'] = '\\';
    t['b'] = 0x08;
    t['f'] = 0x0C;
    t['n'] = 0x0A;
    t['r'] = 0x0D;
    t['t'] = 0x09;
    return t;
}

constexpr std::array<uint8_t, 128> kEscapeTable = MakeEscapeTable();

inline int HexDigit(uint32_t c) {
    if (c >= '0' && c <= '9')
        return static_cast<int>(c - '0');
    if (c >= 'A' && c <= 'F')
        return static_cast<int>(c - 'A' + 10);
    if (c >= 'a' && c <= 'f')
        return static_cast<int>(c - 'a' + 10);
    return -1;
}

}  // namespace

template <class Char>
const Char* Parser::StringRun(const Char* p, const Char* end) {
    // Plain characters and complete escapes are decoded into a buffer and handed on in runs, as
    // the unit-by-unit steps would hand them on one by one; whatever else stops the run (the
    // closing quote, an escape cut off by the end of the text or a faulty one, a control
    // character) is left to Feed.
    constexpr size_t kRun = 1024;
    wchar_t run[kRun];
    size_t n = 0;
    const Char* const start = p;
    auto flush = [&] {
        if (n == 0)
            return;
        if (m_inKey)
            m_callback->KeyStringChars(run, n);
        else
            m_callback->ValueStringChars(run, n);
        n = 0;
    };
    while (p < end) {
        const uint32_t c = static_cast<uint32_t>(*p);
        if (c >= 0x20 && c != '"' && c != '\\') {
            run[n++] = static_cast<wchar_t>(*p);
            ++p;
        } else if (c == '\\' && end - p >= 2) {
            const uint32_t letter = static_cast<uint32_t>(p[1]);
            if (letter < 128 && kEscapeTable[letter] != 0) {
                run[n++] = static_cast<wchar_t>(kEscapeTable[letter]);
                p += 2;
            } else if (letter == 'u' && end - p >= 6) {
                uint32_t unit = 0;
                int i = 2;
                for (; i < 6; ++i) {
                    int digit = HexDigit(static_cast<uint32_t>(p[i]));
                    if (digit < 0)
                        break;
                    unit = unit * 16 + static_cast<uint32_t>(digit);
                }
                if (i < 6)
                    break;
                run[n++] = static_cast<wchar_t>(unit);
                p += 6;
            } else {
                break;
            }
        } else {
            break;
        }
        if (n == kRun)
            flush();
    }
    flush();
    return p == start ? nullptr : p;
}

namespace {

// The length of the plain run at p: units up to the first quote, backslash or control unit.
inline size_t PlainRun(const unsigned char* p, const unsigned char* end) noexcept {
    const unsigned char* const start = p;
    if constexpr (std::endian::native == std::endian::little) {
        // Eight at a time: the lowest flagged byte of each test below is exact, so is the
        // lowest of the three together.
        constexpr uint64_t kOnes = 0x0101010101010101ULL;
        constexpr uint64_t kHigh = 0x8080808080808080ULL;
        while (end - p >= 8) {
            uint64_t w;
            std::memcpy(&w, p, 8);
            const uint64_t quote = w ^ (kOnes * '"');
            const uint64_t backslash = w ^ (kOnes * '\\');
            const uint64_t flagged =
                (((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) | ((w - kOnes * 0x20) & ~w)) & kHigh;
            if (flagged != 0)
                return static_cast<size_t>(p - start) + static_cast<size_t>(std::countr_zero(flagged)) / 8;
            p += 8;
        }
    }
    while (p < end && *p >= 0x20 && *p != '"' && *p != '\\')
        ++p;
    return static_cast<size_t>(p - start);
}

}  // namespace

const unsigned char* Parser::StringRunBytes(const unsigned char* p, const unsigned char* end) {
    // Plain runs go to the callback as they stand in the text; complete escapes are decoded and
    // handed on between them, as the unit-by-unit steps would hand them on one by one. Whatever
    // else stops the run (the closing quote, an escape cut off by the end of the text or a faulty
    // one, a control character) is left to Feed.
    const unsigned char* const start = p;
    auto latin1 = [this](const unsigned char* units, size_t n) {
        if (m_inKey)
            m_callback->KeyStringLatin1(units, n);
        else
            m_callback->ValueStringLatin1(units, n);
    };
    while (p < end) {
        const size_t plain = PlainRun(p, end);
        if (plain != 0) {
            latin1(p, plain);
            p += plain;
            if (p == end)
                break;
        }
        if (*p != '\\' || end - p < 2)
            break;
        const uint32_t letter = p[1];
        uint32_t unit;
        if (letter < 128 && kEscapeTable[letter] != 0) {
            unit = kEscapeTable[letter];
            p += 2;
        } else if (letter == 'u' && end - p >= 6) {
            unit = 0;
            int i = 2;
            for (; i < 6; ++i) {
                int digit = HexDigit(p[i]);
                if (digit < 0)
                    break;
                unit = unit * 16 + static_cast<uint32_t>(digit);
            }
            if (i < 6)
                break;
            p += 6;
        } else {
            break;
        }
        if (unit <= 0xFF) {
            const unsigned char byte = static_cast<unsigned char>(unit);
            latin1(&byte, 1);
        } else {
            const wchar_t wide = static_cast<wchar_t>(unit);
            if (m_inKey)
                m_callback->KeyStringChars(&wide, 1);
            else
                m_callback->ValueStringChars(&wide, 1);
        }
    }
    return p == start ? nullptr : p;
}

template <class Char>
bool Parser::ParseUnits(const Char* p, const Char* const end, bool endOfStream) {
    if (m_error)
        return false;
    // Runs of one kind of unit (string characters, digits, whitespace between tokens) are taken
    // here in one go, as Feed would take them one by one; every transition between tokens is
    // Feed's own, so the grammar lives in one place.
    while (p < end) {
        const uint32_t c = static_cast<uint32_t>(*p);
        if (c == 0)
            break;
        switch (m_step) {
            case ParseStep_StringNextChar: {
                const Char* after;
                if constexpr (sizeof(Char) == 1)
                    after = StringRunBytes(p, end);
                else
                    after = StringRun(p, end);
                if (after != nullptr) {
                    p = after;
                    continue;
                }
                break;
            }
            case ParseStep_NumberRemIntDigits:
                if (c >= '0' && c <= '9') {
                    do {
                        AddIntDigit(static_cast<uint32_t>(*p) - '0');
                        if (m_error)
                            return false;
                        ++p;
                    } while (p < end && *p >= '0' && *p <= '9');
                    continue;
                }
                break;
            case ParseStep_NumberFracDigits:
                if (c >= '0' && c <= '9') {
                    do {
                        AddFracDigit(static_cast<uint32_t>(*p) - '0');
                        ++p;
                    } while (p < end && *p >= '0' && *p <= '9');
                    continue;
                }
                break;
            case ParseStep_ExpectValue:
            case ParseStep_ArrayExpectValue:
            case ParseStep_ArrayExpectValueSeparator:
            case ParseStep_ObjectExpectKey:
            case ParseStep_ObjectExpectKeySeparator:
            case ParseStep_ObjectExpectValueSeparator:
                if (IsWhitespaceUnit(static_cast<wchar_t>(c))) {
                    do
                        ++p;
                    while (p < end && IsWhitespaceUnit(static_cast<wchar_t>(*p)));
                    continue;
                }
                break;
            default:
                break;
        }
        if (!Feed(c))
            return false;
        ++p;
        if (m_step == ParseStep_FinalState)
            return true;
    }
    if (!endOfStream)
        return true;
    if (!Feed(0))
        return false;
    return m_step == ParseStep_FinalState;
}

bool Parser::Parse(std::wstring_view text, bool endOfStream) {
    return ParseUnits(text.data(), text.data() + text.size(), endOfStream);
}

bool Parser::ParseAscii(std::string_view text, bool endOfStream) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
    return ParseUnits(p, p + text.size(), endOfStream);
}

}  // namespace JSON
