#pragma once

// Event-driven (push) JSON parser. It is fed wide characters, keeps its whole state in the
// object (no recursion: nesting lives on an explicit stack bounded by JSON::kMaxNestingDepth)
// and reports what it recognises to a JSON::IParserCallback.
//
// Grammar: standard JSON. Leniencies: one byte-order mark (U+FEFF) may be the very first unit;
// U+007F and every unit above 0x7F are accepted unescaped inside strings; \u escapes are passed
// on as 16-bit units, unpaired (a lone surrogate is accepted). Everything after the complete
// top-level value is either ignored (Parse with a text stops there) or, fed unit by unit, must
// be whitespace.
//
// An exponent's sign, if any, stands right after the exponent letter ("1e2-1" is refused).
// Numbers without fraction and exponent are delivered as 64-bit integers, signed, or unsigned
// from 2^63 to 2^64-1 (the integer part of any number must fit one of them, else "integer
// digits overflow"); every other number is delivered as the double
// nearest to its decimal value (correctly rounded). A number too large for a double reads as
// an infinity with its sign, one too small as a zero with its sign.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/generic_char_parser.h"
#include "json/json_value.h"

namespace JSON {

enum ParseError_t : uint32_t {
    ParseError_NoError = 0,
    ParseError_ValueExpected = 1,
    ParseError_InvalidEndStreamChars = 2,
    ParseError_SquareBracketsMismatch = 3,
    ParseError_CommaOrRightSquareBracketExpected = 4,
    ParseError_CurlyBracesMismatch = 5,
    ParseError_KeyStringExpected = 6,
    ParseError_ColonSeparatorExpected = 7,
    ParseError_CommaOrRightCurlyBraceExpected = 8,
    ParseError_InvalidCharacterInString = 9,
    ParseError_InvalidEscapeSequence = 10,
    ParseError_NumberDigitExpected = 11,
    ParseError_IntegerDigitsOverflow = 12,
    ParseError_FractionalDigitsOverflow = 13,  // kept for its text; fractions are not limited
    ParseError_ExponentDigitsOverflow = 14,
    ParseError_WrongNumberSyntax = 15,
    ParseError_InvalidComma = 16,
    ParseError_WrongLiteralCharacter = 17,
    ParseError_MisplacedBraceOrBracket = 18,
    ParseError_UnclosedString = 19,
    ParseError_UnclosedBraceOrBracket = 20,
    ParseError_NestingTooDeep = 21,  // more than kMaxNestingDepth open containers
};

// The text of a code; codes without one give "unidentified parser error".
const char* ParseErrorText(uint32_t code) noexcept;

inline constexpr uint64_t max64val = 9223372036854775807ULL;
inline constexpr uint64_t max64val_divby10 = 922337203685477580ULL;
inline constexpr uint64_t maxU64val = 18446744073709551615ULL;

// Receives the events of the parser. A character is a code unit: a wide character as fed, or a
// 16-bit unit of a \u escape.
class IParserCallback {
public:
    virtual ~IParserCallback() = default;

    virtual void Reset() = 0;
    virtual void SyntaxError(ParseError_t error) = 0;
    virtual void ObjectBegin() = 0;
    virtual void ObjectNext() = 0;
    virtual void ObjectEnd() = 0;
    virtual void ArrayBegin() = 0;
    virtual void ArrayNext() = 0;
    virtual void ArrayEnd() = 0;
    virtual void KeyStringBegin() = 0;
    virtual void KeyStringChar(unsigned int c) = 0;
    virtual void KeyStringEnd() = 0;
    virtual void ValueStringBegin() = 0;
    virtual void ValueStringChar(unsigned int c) = 0;
    virtual void ValueStringEnd() = 0;
    virtual void ValueLiteral(LiteralValue_t literal) = 0;
    virtual void ValueNumberInt(long value) = 0;
    virtual void ValueNumberDbl(double value) = 0;
    // An integer from 2^63 to 2^64-1; by default delivered to ValueNumberInt by its bit pattern.
    virtual void ValueNumberUInt(unsigned long value);

    // A run of unescaped string characters, as many KeyStringChar / ValueStringChar calls in a
    // row. The parser uses these when it is given whole texts; override them to take runs at once.
    virtual void KeyStringChars(const wchar_t* chars, size_t count);
    virtual void ValueStringChars(const wchar_t* chars, size_t count);
    // The same for a run of characters below U+0100 given a byte each, as the parser hands on
    // the plain runs of byte input straight from the text.
    virtual void KeyStringLatin1(const unsigned char* units, size_t count);
    virtual void ValueStringLatin1(const unsigned char* units, size_t count);
};

class IParser : public Parse::IGenericCharParser {
public:
    virtual void SetCallback(IParserCallback* callback) = 0;
    virtual IParserCallback* GetCallback() const = 0;
    virtual ParseError_t GetLastError() const = 0;
};

class Parser : public IParser {
public:
    // The class of a code unit; units above 127 are class 24.
    enum CharacterClass : uint8_t {
        CharClass_Nul = 0,  // also the end marker
        CharClass_Control = 1,
        CharClass_Tab = 2,
        CharClass_LineFeed = 3,
        CharClass_CarriageReturn = 4,
        CharClass_Space = 5,
        CharClass_Quote = 6,
        CharClass_Colon = 7,
        CharClass_Slash = 8,
        CharClass_Backslash = 9,
        CharClass_Comma = 10,
        CharClass_FullStop = 11,
        CharClass_Plus = 12,
        CharClass_Minus = 13,
        CharClass_LeftBracket = 14,
        CharClass_RightBracket = 15,
        CharClass_LeftBrace = 16,
        CharClass_RightBrace = 17,
        CharClass_Zero = 18,
        CharClass_Digit = 19,
        CharClass_HexUpper = 20,
        CharClass_HexLower = 21,
        CharClass_Letter = 22,
        CharClass_OtherAscii = 23,
        CharClass_NonAscii = 24,
    };

    enum ParserNestingType : uint32_t { Nesting_Object = 1, Nesting_Array = 2 };

    struct ParserNestingState {
        uint32_t type;   // ParserNestingType
        uint32_t count;  // values completed so far in the container
    };

    // The callback is not owned and may be null (then nothing is reported).
    explicit Parser(IParserCallback* callback);

    void Reset() override;
    bool Parse(unsigned int unit) override;
    bool ParseEndStream() override;
    bool IsError() const override { return m_error; }
    bool IsFinalState() const override { return m_step == ParseStep_FinalState; }
    void SetCallback(IParserCallback* callback) override;
    IParserCallback* GetCallback() const override { return m_userCallback; }
    ParseError_t GetLastError() const override { return m_lastError; }

    // Feeds the text up to its first NUL: false on an error, true as soon as a complete value
    // has been read (the rest of the text is not looked at). At the end of the text: true when
    // endOfStream is false (more may follow), else the end is fed and the result is whether a
    // complete value was read.
    bool Parse(std::wstring_view text, bool endOfStream);
    // The same for bytes that are all below 0x80, each taken as the code unit it is.
    bool ParseAscii(std::string_view text, bool endOfStream);

private:
    enum ParseStep : uint8_t {
        ParseStep_ExpectBomChar,
        ParseStep_ExpectValue,
        ParseStep_ArrayExpectValue,
        ParseStep_ArrayExpectValueSeparator,
        ParseStep_ObjectExpectKey,
        ParseStep_ObjectExpectKeySeparator,
        ParseStep_ObjectExpectValueSeparator,
        ParseStep_StringNextChar,
        ParseStep_StringEscapeChar,
        ParseStep_StringEscapeDigits,
        ParseStep_NumberExpectIntDigit,
        ParseStep_NumberRemIntDigits,
        ParseStep_NumberExpectDot,
        ParseStep_NumberFracDigits,
        ParseStep_NumberExpoDigits,
        ParseStep_Literal_null,
        ParseStep_Literal_true,
        ParseStep_Literal_false,
        ParseStep_FinalState,
    };

    bool Feed(uint32_t unit);
    template <class Char>
    bool ParseUnits(const Char* p, const Char* end, bool endOfStream);
    template <class Char>
    const Char* StringRun(const Char* p, const Char* end);
    const unsigned char* StringRunBytes(const unsigned char* p, const unsigned char* end);
    void StartValue(uint32_t unit, CharacterClass cls, ParseError_t error);
    void NumberEndToken(CharacterClass cls);
    void BeginNumber();
    void AddIntDigit(uint32_t digit);
    void EndIntPart(char letter);
    void AddFracDigit(uint32_t digit);
    void AddExpDigit(uint32_t digit);
    void Parser_HandleEndValue();
    void Parser_CountEndValue();
    void Parser_HandleNextValueOrObject();
    bool Parser_HandleEndNesting(ParserNestingType type);
    void Parser_HandleBeginNesting(ParserNestingType type);
    void Parser_SetNotifySyntaxError(ParseError_t error);
    void Parser_HandleEndStringEscape();
    void Parser_HandleCompletedNumber();
    double NumberToDouble() const;

    IParserCallback* m_callback;      // never null: a do-nothing callback stands in for none
    IParserCallback* m_userCallback;  // as given
    ParseStep m_step = ParseStep_ExpectBomChar;
    uint32_t m_unitCounter = 0;
    std::vector<ParserNestingState> m_nesting;

    // The number being read.
    uint64_t m_intPart = 0;
    uint32_t m_intDigits = 0;
    int64_t m_expPart = 0;
    uint32_t m_expDigits = 0;
    uint64_t m_fracDigits = 0;
    uint64_t m_mantissa = 0;  // first significant digits, up to 19
    uint32_t m_mantDigits = 0;
    uint64_t m_fracLeadZeros = 0;  // fraction zeros before the first significant digit
    bool m_mantTruncated = false;  // significant digits beyond the 19 in m_mantissa
    bool m_negative = false;
    bool m_expNegative = false;
    bool m_expSign = false;  // a sign was read right after the exponent letter
    std::string m_numText;   // fraction and exponent as read, for the exact conversion

    uint32_t m_escapeValue = 0;
    bool m_inKey = false;
    bool m_error = false;
    ParseError_t m_lastError = ParseError_NoError;
};

// A new parser owned by the caller.
IParser* CreateParser(IParserCallback* callback);

}  // namespace JSON
