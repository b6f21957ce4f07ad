// Checking register forms against the scalar form, in the manner of a
// checkasm harness: one operation run on a form and on the scalar form over
// the same operands, the results compared bit for bit, and on the first lane
// that differs a failure that names the operation and the form, the lane,
// both results and the lane's operands:
//   min on power_lanes::Sse2Lanes: lane 2 of 4 (row 458) gives 13,
//   power_lanes::ScalarLanes gives -2147483648; a = 13 b = -2147483648 ...
//
// A family's test lists the forms it compares, each with the instruction
// set it needs; the list keeps those the build has, so every build compares
// every form it can run (the one fixed/forms.h picks and the others), and a
// form added to a family is compared once it is added to its test's list:
//   using Forms = FormsOf<When<QZ_ISA_SSE2, power_lanes::Sse2Lanes>,
//                         When<QZ_ISA_AVX2, power_lanes::Avx2Lanes>>;
//   Operands<int32_t, int16_t> in;                 // one row a lane: a, b
//   for (...) in.add(power_value(rng), int16_value(rng));
//   check_forms<Forms, power_lanes::ScalarLanes>("mul_q15", in,
//       LANE_OP(L::mul_q15(L::load_w(b), L::load(a))));
//
// The operation is a template over the form L, given pointers a, b, c, d
// to the lanes of each column (L::LANES rows for a form, one for a scalar
// form of one lane). LANE_OP(expr) stores the register expr makes into the
// results; where a result is stored otherwise (a narrowing store, a pair of
// accumulators), the test writes the operation out:
//   []<class L>(Out* out, const A* a, const B* b, const C* c, const D* d) {...}
// and names Out: check_forms<Forms, Scalar, Out>(...).
#pragma once

#include <gtest/gtest.h>

#include <stdint.h>

#include <cstring>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "fixed/forms.h"
#include "lane_values.h"

namespace qz_test {

// --- The forms a build compares -------------------------------------------

// A form of a family, listed where the build can run it (has = true).
template <bool has, class Form>
struct When {};

template <class... Forms>
struct FormList {};

namespace lane_detail {
template <class List, class... Rest>
struct Filter;
template <class... Kept>
struct Filter<FormList<Kept...>> {
    using type = FormList<Kept...>;
};
template <class... Kept, class Form, class... Rest>
struct Filter<FormList<Kept...>, When<true, Form>, Rest...> : Filter<FormList<Kept..., Form>, Rest...> {};
template <class... Kept, class Form, class... Rest>
struct Filter<FormList<Kept...>, When<false, Form>, Rest...> : Filter<FormList<Kept...>, Rest...> {};
}  // namespace lane_detail

// The forms of the list this build has, in order.
template <class... Whens>
using FormsOf = typename lane_detail::Filter<FormList<>, Whens...>::type;

// body.template operator()<F>() for every form F of the list.
template <class List, class Body>
void for_each_form(Body&& body) {
    [&]<class... Forms>(FormList<Forms...>) { (body.template operator()<Forms>(), ...); }(List{});
}

// A form's name as the tests report it: "power_lanes::Sse2Lanes".
template <class Form>
std::string form_name() {
    const std::string_view pretty = __PRETTY_FUNCTION__;  // "... [with Form = qz::power_lanes::Sse2Lanes; ...]"
    const size_t start = pretty.find("Form = ") + 7;
    std::string_view name = pretty.substr(start, pretty.find_first_of(";]", start) - start);
    if (name.substr(0, 4) == "qz::") name.remove_prefix(4);
    return std::string(name);
}

// --- Operands and results ----------------------------------------------------

// A column the operation does not take.
struct NoOperand {};

// Columns of operands, one row for each lane: a, b, c, d of an operation.
template <class A, class B = NoOperand, class C = NoOperand, class D = NoOperand>
struct Operands {
    std::vector<A> a;
    std::vector<B> b;
    std::vector<C> c;
    std::vector<D> d;

    Operands() = default;
    // Given columns, the missing ones filled to the first's length.
    explicit Operands(std::vector<A> x, std::vector<B> y = {}, std::vector<C> z = {}, std::vector<D> w = {})
        : a(std::move(x)), b(std::move(y)), c(std::move(z)), d(std::move(w)) {
        b.resize(a.size());
        c.resize(a.size());
        d.resize(a.size());
    }
    void add(A x, B y = {}, C z = {}, D w = {}) {
        a.push_back(x);
        b.push_back(y);
        c.push_back(z);
        d.push_back(w);
    }
    size_t size() const { return a.size(); }
};

namespace lane_detail {

template <class T>
void show(std::ostream& os, const T& v) {
    if constexpr (requires { v.re; v.im; }) {
        os << "(" << v.re << ", " << v.im << ")";
    } else if constexpr (requires { v.mantissa; v.exponent; }) {
        os << "{" << v.mantissa << ", " << v.exponent << "}";
    } else if constexpr (requires { v.begin(); v.end(); }) {
        const char* separator = "[";
        for (const auto& x : v) os << separator << +x, separator = ", ";
        os << "]";
    } else {
        os << +v;
    }
}

template <class T>
void show_operand(std::ostream& os, const char* name, const std::vector<T>& column, size_t row) {
    if constexpr (!std::is_same_v<T, NoOperand>) {
        os << " " << name << " = ";
        show(os, column[row]);
    }
}

}  // namespace lane_detail

// Stores a form's register of results: a value of a one-lane form as it
// is, else by the form's store (or store_pf for pseudo-floats), else by
// the instruction set's plain store of the register's lanes.
template <class L, class Out, class R>
void store_lanes(Out* out, const R& r) {
    if constexpr (std::is_convertible_v<R, Out>) {
        *out = static_cast<Out>(r);
    } else if constexpr (requires { L::store(out, r); }) {
        L::store(out, r);
    } else if constexpr (requires { L::store_pf(out, r); }) {
        L::store_pf(out, r);
    } else {
        static_assert(sizeof(R) == sizeof(Out) * L::LANES, "a register of L::LANES results");
        std::memcpy(out, &r, sizeof(R));
    }
}

// The one shape of an operation the checks take: the register it makes
// from the lanes at a, b, c, d, stored into the results at out.
#define LANE_OP(expr)                                                                                          \
    [&]<class L>(auto* out, [[maybe_unused]] const auto* a, [[maybe_unused]] const auto* b,                    \
                 [[maybe_unused]] const auto* c, [[maybe_unused]] const auto* d) {                             \
        ::qz_test::store_lanes<L>(out, (expr));                                                                \
    }

// Runs op on Form, Form::LANES rows at a time (the last group filled up
// with row 0), and on Scalar, Scalar::LANES rows at a time, and compares
// their results bit for bit. The first lane that differs fails the test
// with the operation's and form's names, both results and the lane's
// operands; the check stops there and returns false.
template <class Form, class Scalar, class Out = int32_t, class A, class B, class C, class D, class Op>
bool check_lanes(const char* op_name, const Operands<A, B, C, D>& in, Op&& op) {
    constexpr size_t N = static_cast<size_t>(Form::LANES);
    constexpr size_t S = static_cast<size_t>(Scalar::LANES);
    static_assert(N % S == 0, "the scalar form's groups tile the form's");
    A a[N];
    B b[N];
    C c[N];
    D d[N];
    size_t rows[N];
    Out got[N] = {}, want[N] = {};
    for (size_t first = 0; first < in.size(); first += N) {
        for (size_t j = 0; j < N; ++j) {
            const size_t row = first + j < in.size() ? first + j : 0;
            rows[j] = row;
            a[j] = in.a[row], b[j] = in.b[row], c[j] = in.c[row], d[j] = in.d[row];
        }
        op.template operator()<Form>(got, a, b, c, d);
        for (size_t j = 0; j < N; j += S) op.template operator()<Scalar>(want + j, a + j, b + j, c + j, d + j);
        for (size_t j = 0; j < N; ++j) {
            if (std::memcmp(&got[j], &want[j], sizeof(Out)) == 0) continue;
            std::ostringstream message;
            message << op_name << " on " << form_name<Form>() << ": lane " << j << " of " << N << " (row " << rows[j]
                    << ") gives ";
            lane_detail::show(message, got[j]);
            message << ", " << form_name<Scalar>() << " gives ";
            lane_detail::show(message, want[j]);
            message << ";";
            lane_detail::show_operand(message, "a", in.a, rows[j]);
            lane_detail::show_operand(message, "b", in.b, rows[j]);
            lane_detail::show_operand(message, "c", in.c, rows[j]);
            lane_detail::show_operand(message, "d", in.d, rows[j]);
            ADD_FAILURE() << message.str();
            return false;
        }
    }
    return true;
}

// The same check on every form of the list.
template <class List, class Scalar, class Out = int32_t, class A, class B, class C, class D, class Op>
void check_forms(const char* op_name, const Operands<A, B, C, D>& in, Op&& op) {
    for_each_form<List>([&]<class Form>() { check_lanes<Form, Scalar, Out>(op_name, in, op); });
}

}  // namespace qz_test
