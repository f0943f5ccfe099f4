// The scale factors a user can reach with the Up and Down keys, for tests
// that check the intensity formulas at every one of them.
#pragma once

#include <deque>
#include <set>

namespace test_support {

// Every factor the Up and Down keys reach from a start value: Up multiplies
// by 1.25 while below 1000, Down by 0.8 while above 1e-6, each product
// rounded to a 32-bit float.
inline std::set<float> reachable_factors(float start) {
    std::set<float> seen{start};
    std::deque<float> todo{start};
    while (!todo.empty()) {
        float f = todo.front();
        todo.pop_front();
        if (f < 1000.0) {
            float up = float(f * 1.25);
            if (seen.insert(up).second) todo.push_back(up);
        }
        if (f > 1e-6) {
            float down = float(f * 0.8);
            if (seen.insert(down).second) todo.push_back(down);
        }
    }
    return seen;
}

}  // namespace test_support
