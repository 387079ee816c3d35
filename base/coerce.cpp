/*
 * Turns loosely typed JSON values into booleans, integers, reals, pairs and name lists. Numeric
 * texts go through parseReal(), which checks its own grammar before std::from_chars converts them;
 * integers then pass a 64-bit range check, and pairs are built from two such readings. No state is
 * kept between calls.
 */
#include "base/coerce.h"

#include <charconv>
#include <cmath>

namespace {

// For a text that from_chars found out of range: whether its magnitude is below 1 (an underflow)
// rather than above the largest double. The text has already passed the grammar check.
bool tooSmallForDouble(const char *p, const char *end)
{
    long long magnitude = 0; // decimal position of the first significant digit
    bool seenPoint = false;
    bool significant = false;
    for (; p != end && *p != 'e' && *p != 'E'; ++p) {
        if (*p == '.') {
            seenPoint = true;
        } else if (!significant && *p == '0') {
            // Each zero between the point and the first significant digit lowers the position:
            // 0.001 gives -2, 0.1 gives 0, and 12.5 gives 2.
            if (seenPoint)
                --magnitude;
        } else {
            significant = true;
            if (!seenPoint)
                ++magnitude;
        }
    }
    if (!significant)
        return true;
    long long exponent = 0;
    if (p != end) {
        ++p;
        const bool negative = *p == '-';
        if (*p == '+' || *p == '-')
            ++p;
        // Stopping once the exponent reaches a billion keeps a long run of digits from overflowing
        // the sum.
        for (; p != end && exponent < 1000000000LL; ++p)
            exponent = exponent * 10 + (*p - '0');
        if (negative)
            exponent = -exponent;
    }
    // 1e-400 gives 1 - 400 = -399, an underflow; 1e400 gives 401, an overflow. The exact boundary
    // does not matter, since a text outside a double's range lies far from 1.
    return magnitude + exponent < 0;
}

} // namespace

std::optional<double> parseReal(const QString &text)
{
    const QByteArray bytes = text.trimmed().toLatin1();
    const char *p = bytes.constData();
    const char *end = p + bytes.size();
    // from_chars accepts no leading plus, so the sign is skipped here and a minus is applied to
    // the result at the end.
    if (p != end && (*p == '+' || *p == '-'))
        ++p;
    const char *digitsStart = p;
    // Our own grammar first: from_chars would also take "inf", "nan" and hex forms.
    const char *q = p;
    int mantissaDigits = 0;
    while (q != end && *q >= '0' && *q <= '9') {
        ++q;
        ++mantissaDigits;
    }
    if (q != end && *q == '.') {
        ++q;
        while (q != end && *q >= '0' && *q <= '9') {
            ++q;
            ++mantissaDigits;
        }
    }
    // Digits on one side of the point are enough: "5." and ".5" pass, "." does not.
    if (mantissaDigits == 0)
        return std::nullopt;
    if (q != end && (*q == 'e' || *q == 'E')) {
        ++q;
        if (q != end && (*q == '+' || *q == '-'))
            ++q;
        const char *exponent = q;
        while (q != end && *q >= '0' && *q <= '9')
            ++q;
        // An exponent mark needs a digit after it, so "1e" and "1e+" are refused.
        if (q == exponent)
            return std::nullopt;
    }
    if (q != end)
        return std::nullopt;
    double value = 0;
    const auto result = std::from_chars(digitsStart, end, value);
    if (result.ec == std::errc::result_out_of_range && tooSmallForDouble(digitsStart, end))
        value = 0; // underflow reads as zero; overflow stays refused
    else if (result.ec != std::errc() || result.ptr != end || !std::isfinite(value))
        return std::nullopt;
    return bytes.startsWith('-') ? -value : value;
}

std::optional<bool> coerceBool(const Json &value)
{
    if (value.is_boolean())
        return value.get<bool>();
    if (value.is_number()) {
        // Compared as a double, so 1.0 reads like 1, while 2 or 0.5 gives none.
        const double number = value.get<double>();
        if (number == 1)
            return true;
        if (number == 0)
            return false;
        return std::nullopt;
    }
    if (value.is_string()) {
        // Matched whole and untrimmed: "ON" is true, but " on" and "1.0" give none.
        const QString text = qstr(value).toLower();
        if (text == u"on" || text == u"true" || text == u"1")
            return true;
        if (text == u"off" || text == u"false" || text == u"0")
            return false;
    }
    return std::nullopt;
}

namespace {

std::optional<qint64> truncToInt64(double value)
{
    // 2^63 is exactly representable; every finite double below it truncates into range.
    constexpr double limit = 9223372036854775808.0;
    // The lower bound is allowed and the upper one is not, because -2^63 fits a qint64 and 2^63
    // does not. The check must come before the cast, which is undefined for values out of range.
    if (!std::isfinite(value) || value >= limit || value < -limit)
        return std::nullopt;
    return static_cast<qint64>(value);
}

} // namespace

std::optional<qint64> coerceInt(const Json &value)
{
    // is_number_integer() is also true for unsigned values, so these must be handled first to have
    // their upper limit checked.
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<qint64>::max()))
            return std::nullopt;
        return static_cast<qint64>(number);
    }
    if (value.is_number_integer())
        return value.get<std::int64_t>();
    if (value.is_number_float())
        return truncToInt64(value.get<double>());
    if (value.is_string()) {
        // Read as a double first, so "-2.9" gives -2 and "1e3" gives 1000; whole numbers beyond
        // 2^53 are rounded to the nearest double.
        if (const auto real = parseReal(qstr(value)))
            return truncToInt64(*real);
    }
    return std::nullopt;
}

std::optional<double> coerceDouble(const Json &value)
{
    if (value.is_number()) {
        const double number = value.get<double>();
        return std::isfinite(number) ? std::optional<double>(number) : std::nullopt;
    }
    if (value.is_string())
        return parseReal(qstr(value));
    return std::nullopt;
}

std::optional<std::pair<double, double>> coercePair(const Json &value)
{
    if (value.is_array()) {
        // Elements after the second are ignored, so [1, 2, 3] gives (1, 2); the text "1,2,3" is
        // refused below.
        if (value.size() < 2)
            return std::nullopt;
        const auto a = coerceDouble(value[0]);
        const auto b = coerceDouble(value[1]);
        if (!a || !b)
            return std::nullopt;
        return std::pair{*a, *b};
    }
    if (value.is_string() && qstr(value).contains(u',')) {
        const QStringList pieces = qstr(value).split(u',');
        if (pieces.size() != 2)
            return std::nullopt;
        const auto a = parseReal(pieces[0]);
        const auto b = parseReal(pieces[1]);
        if (!a || !b)
            return std::nullopt;
        return std::pair{*a, *b};
    }
    // Reached by plain numbers and by texts without a comma, so 4 and "4" both give (4, 4).
    if (const auto single = coerceDouble(value))
        return std::pair{*single, *single};
    return std::nullopt;
}

std::optional<QStringList> _parseAreaParam(const Json *value)
{
    if (!value || value->is_null())
        return QStringList();
    if (value->is_string()) {
        const QString text = qstr(*value);
        return text.isEmpty() ? QStringList() : QStringList{text};
    }
    if (!value->is_array())
        return std::nullopt;
    QStringList names;
    for (const Json &element : *value) {
        // One empty or non-text element refuses the whole list, whereas an empty array gives an
        // empty list.
        if (!element.is_string() || element.get_ref<const std::string &>().empty())
            return std::nullopt;
        names.append(qstr(element));
    }
    return names;
}
