#pragma once
// Figures measured once a round, printed as the median over the rounds with min and max, and the
// spread (max - min) / median: a spread above 10 % says the rounds are too short or the machine too
// busy for the figure to be read closer than that.
#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

struct RoundFigure {
    double median = 0, min = 0, max = 0;
    double spreadPercent() const { return median != 0 ? (max - min) / median * 100 : 0; }
};

inline RoundFigure roundFigure(std::vector<double> values)
{
    if (values.empty())
        return {};
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    const double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    return {median, values.front(), values.back()};
}

class RoundTable {
public:
    // `decimals`: how the figure prints; taken from its first value.
    void add(const std::string &name, double value, int decimals = 3)
    {
        if (!_values.count(name)) {
            _order.push_back(name);
            _decimals[name] = decimals;
        }
        _values[name].push_back(value);
    }
    RoundFigure figure(const std::string &name) const
    {
        const auto it = _values.find(name);
        return it == _values.end() ? RoundFigure{} : roundFigure(it->second);
    }
    double medianRatio(const std::string &over, const std::string &under) const
    {
        return figure(over).median / figure(under).median;
    }
    // One line per figure, in the order first added, then what to lengthen when a spread is above 10 %.
    void print(const char *longer) const
    {
        bool steady = true;
        for (const std::string &name : _order) {
            const RoundFigure f = figure(name);
            const int d = _decimals.at(name);
            const bool wide = f.spreadPercent() > 10;
            steady = steady && !wide;
            std::printf("  %-34s median %.*f  [min %.*f .. max %.*f]  spread %.1f %%%s\n", name.c_str(), d, f.median, d,
                        f.min, d, f.max, f.spreadPercent(), wide ? "  (above 10 %)" : "");
        }
        if (!steady)
            std::printf("a spread above 10 %%: %s, or a quieter machine\n", longer);
    }

private:
    std::vector<std::string> _order;
    std::map<std::string, std::vector<double>> _values;
    std::map<std::string, int> _decimals;
};
