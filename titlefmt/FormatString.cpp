// The evaluator of the title-format language. It reads a private copy of the format once, from
// left to right. A section or a function argument is evaluated in a nested context: the unit that
// ends it is replaced by a 0 unit for the time being, so that the nested context simply reads up
// to its terminator, and put back afterwards. Ends are found by scanning ahead with the bracket
// scanner, never by building a tree.
#include "titlefmt/FormatString.h"

#include "titlefmt/Functions.h"
#include "util/TextBuffer.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

namespace {

// A failure that ends the whole formatting call, as opposed to a syntax error, which ends only
// the section or argument it is found in.
enum class FormatFailure { none, nestedTooDeeply, resultTooLong, tooComplex };

// The state every context of one formatString call shares.
struct FormatSession {
    uint64_t writtenUnits = 0;  // every unit written into a text of the call, copies included
    uint64_t heldUnits = 0;     // the capacity of every block the call's texts hold right now
    FormatFailure failure = FormatFailure::none;

    bool fail(FormatFailure why) {
        failure = why;
        return false;
    }
};

constexpr char16_t kInternalErrorText[] = u"internal error";

// A text of one formatting call: a context's output, or a variable's name or value. Its block
// counts toward the units the call holds while it exists, and what is written into it toward the
// units the call writes; a write that would pass a bound fails the call instead of growing it.
// Moving a text hands its block on without writing anything.
class CountedText {
public:
    explicit CountedText(FormatSession& session) : session_(&session) {
        session_->heldUnits += text_.capacity();
    }
    ~CountedText() { session_->heldUnits -= text_.capacity(); }
    CountedText(CountedText&& other) noexcept
        : session_(other.session_), text_(std::move(other.text_)) {}
    CountedText& operator=(CountedText&& other) noexcept {
        if (this != &other) {
            session_->heldUnits -= text_.capacity();
            session_ = other.session_;
            text_ = std::move(other.text_);
        }
        return *this;
    }
    CountedText(const CountedText&) = delete;
    CountedText& operator=(const CountedText&) = delete;

    const char16_t* data() const { return text_.data(); }
    uint32_t length() const { return text_.length(); }
    bool empty() const { return text_.empty(); }

    bool append(const char16_t* units, uint32_t count) {
        FormatSession& session = *session_;
        if (session.failure != FormatFailure::none) {
            return false;
        }
        if (count > kMaxFormatTextUnits - text_.length()) {
            return session.fail(FormatFailure::resultTooLong);
        }
        if (session.writtenUnits + count > kMaxFormatWrittenUnits) {
            return session.fail(FormatFailure::tooComplex);
        }
        const uint32_t before = text_.capacity();
        const uint32_t after = grownCapacity(before, text_.length() + count + 1);
        if (session.heldUnits + (after - before) > kMaxFormatHeldUnits) {
            return session.fail(FormatFailure::tooComplex);
        }
        if (count == 1) {
            text_.appendChar(*units);
        } else {
            text_.append(units, count);
        }
        session.writtenUnits += count;
        session.heldUnits += text_.capacity() - before;
        return true;
    }

private:
    // The capacity a WideTextBuffer grows to for `wanted` units: doubling until it is enough.
    static uint32_t grownCapacity(uint32_t capacity, uint32_t wanted) {
        uint32_t grown = capacity != 0 ? capacity : 128;
        while (grown < wanted) {
            grown *= 2;
        }
        return grown;
    }

    FormatSession* session_;
    WideTextBuffer text_;
};

}  // namespace

struct FormatVariable {
    FormatVariable* next = nullptr;
    CountedText name;
    CountedText value;
    // Hash of the name with ASCII letters lowered, so that a look-up compares few names.
    uint32_t nameHash = 0;
};

struct FormatContext {
    CountedText output;
    FormatVariable** variables;
    char16_t* position;
    FormatLookupField lookupField;
    FormatReleaseField releaseField;
    void* userData;
    int32_t foundCount = 0;
    uint32_t depth = 0;
    FormatSession* session;

    // A context for a section or an argument of `parent` that starts at `start`.
    static FormatContext nestedIn(const FormatContext& parent, char16_t* start) {
        return FormatContext{CountedText(*parent.session), parent.variables, start,
                             parent.lookupField, parent.releaseField, parent.userData, 0,
                             parent.depth + 1, parent.session};
    }
};

namespace {

bool hasFailed(const FormatContext& context) {
    return context.session->failure != FormatFailure::none;
}

// Replaces everything the context has emitted by `text`; the caller then stops the context. The
// block of what was emitted goes too, so that a discarded long text holds no memory.
bool replaceOutput(FormatContext& context, const char16_t* text) {
    context.output = CountedText(*context.session);
    emitText(&context, text);
    return false;
}

bool syntaxError(FormatContext& context) {
    return replaceOutput(context, kSyntaxErrorText);
}

// The first `unit` at or after `from`, or the terminating 0 unit when there is none.
char16_t* findUnit(char16_t* from, char16_t unit) {
    while (*from != 0 && *from != unit) {
        ++from;
    }
    return from;
}

// Finds the first unit of `stopUnits` that stands outside every quote, parenthesis and bracket,
// starting at `position`. Parentheses and brackets are counted independently of each other.
// Returns null when the text ends first, a quote is not closed, or a parenthesis or bracket is
// closed that was not opened.
char16_t* findAtDepthZero(char16_t* position, const char16_t* stopUnits) {
    size_t parentheses = 0;
    size_t brackets = 0;
    for (char16_t* unit = position;; ++unit) {
        if (*unit == 0) {
            return nullptr;
        }
        if (parentheses == 0 && brackets == 0) {
            for (const char16_t* stop = stopUnits; *stop != 0; ++stop) {
                if (*unit == *stop) {
                    return unit;
                }
            }
        }
        switch (*unit) {
        case u'\'':
            unit = findUnit(unit + 1, u'\'');
            if (*unit == 0) {
                return nullptr;
            }
            break;
        case u'(':
            ++parentheses;
            break;
        case u')':
            if (parentheses == 0) {
                return nullptr;
            }
            --parentheses;
            break;
        case u'[':
            ++brackets;
            break;
        case u']':
            if (brackets == 0) {
                return nullptr;
            }
            --brackets;
            break;
        default:
            break;
        }
    }
}

void evaluate(FormatContext& context);

// Evaluates the text from child.position up to `end` in the nested context `child`. Returns
// false when the formatting call has failed as a whole, in which case the parent stops too.
bool evaluateNested(FormatContext& parent, FormatContext& child, char16_t* end) {
    if (child.depth > kMaxFormatNesting) {
        parent.session->failure = FormatFailure::nestedTooDeeply;
        return false;
    }
    const char16_t endUnit = *end;
    *end = 0;
    evaluate(child);
    *end = endUnit;
    return !hasFailed(child);
}

// Hands a looked-up field value back to its owner once the engine has copied it.
class FieldValue {
public:
    FieldValue(const FormatContext& context, char16_t* name)
        : context_(context),
          value_(context.lookupField ? context.lookupField(name, context.userData) : nullptr) {}
    ~FieldValue() {
        if (value_ != nullptr && context_.releaseField != nullptr) {
            context_.releaseField(value_, context_.userData);
        }
    }
    FieldValue(const FieldValue&) = delete;
    FieldValue& operator=(const FieldValue&) = delete;

    const char16_t* get() const { return value_; }

private:
    const FormatContext& context_;
    char16_t* value_;
};

// «%name%»; position is at the opening «%» and the next unit is not «%».
bool evaluateField(FormatContext& context) {
    char16_t* const open = context.position;
    if (open[1] == 0) {
        return syntaxError(context);
    }
    char16_t* const close = findUnit(open + 2, u'%');
    if (*close == 0) {
        return syntaxError(context);
    }
    *close = 0;
    {
        const FieldValue value(context, open + 1);
        *close = u'%';
        if (value.get() != nullptr && value.get()[0] != 0) {
            ++context.foundCount;
            emitText(&context, value.get());
        } else {
            emit(&context, u'?');
        }
    }
    context.position = close + 1;
    return true;
}

// «$name(arguments)»; position is at the «$» and the next unit is not «$».
bool evaluateCall(FormatContext& context) {
    char16_t* const dollar = context.position;
    if (dollar[1] == 0) {
        return syntaxError(context);
    }
    char16_t* const open = findUnit(dollar + 2, u'(');
    if (*open == 0) {
        return syntaxError(context);
    }
    char16_t* const close = findAtDepthZero(open + 1, u")");
    if (close == nullptr) {
        return syntaxError(context);
    }

    std::vector<CountedText> texts;
    texts.reserve(kMaxFormatArguments);
    std::array<const char16_t*, kMaxFormatArguments> arguments{};
    std::array<int32_t, kMaxFormatArguments> foundCounts{};
    uint32_t count = 0;
    for (char16_t* start = open + 1;;) {
        char16_t* const end = findAtDepthZero(start, u",)");
        const bool endsList = end == close;
        if (!endsList && (end == nullptr || end > close || *end != u',')) {
            return replaceOutput(context, kInternalErrorText);
        }
        FormatContext argument = FormatContext::nestedIn(context, start);
        if (!evaluateNested(context, argument, end)) {
            return false;
        }
        foundCounts[count] = argument.foundCount;
        context.foundCount += argument.foundCount;
        texts.push_back(std::move(argument.output));
        ++count;
        if (endsList || count == kMaxFormatArguments) {
            break;
        }
        start = end + 1;
    }
    for (uint32_t i = 0; i < count; ++i) {
        arguments[i] = texts[i].data();
    }

    const FormatFunction function =
        findFormatFunction(dollar + 1, static_cast<size_t>(open - (dollar + 1)));
    if (function != nullptr) {
        function(count, arguments.data(), foundCounts.data(), &context, context.variables);
    } else {
        emitText(&context, kUnknownFunctionText);
    }
    context.position = close + 1;
    return true;
}

// «'text'»; position is at the opening quote and the next unit is not a quote.
bool emitRawText(FormatContext& context) {
    char16_t* const open = context.position;
    if (open[1] == 0) {
        return syntaxError(context);
    }
    char16_t* const close = findUnit(open + 2, u'\'');
    if (*close == 0) {
        return syntaxError(context);
    }
    emitText(&context, open + 1, static_cast<uint32_t>(close - (open + 1)));
    context.position = close + 1;
    return true;
}

// «[inside]»: the inside shows only when a field in it had a value.
bool evaluateSection(FormatContext& context) {
    char16_t* const open = context.position;
    char16_t* const close = findAtDepthZero(open + 1, u"]");
    if (close == nullptr) {
        return syntaxError(context);
    }
    FormatContext section = FormatContext::nestedIn(context, open + 1);
    if (!evaluateNested(context, section, close)) {
        return false;
    }
    if (section.foundCount != 0) {
        context.foundCount += section.foundCount;
        if (context.output.empty()) {
            // Nothing to put it behind: the section's text becomes this context's without a copy.
            context.output = std::move(section.output);
        } else {
            emitText(&context, section.output.data(), section.output.length());
        }
    }
    context.position = close + 1;
    return true;
}

// Evaluates constructs from context.position until the terminating 0 unit, a syntax error, or
// a failure of the whole call.
void evaluate(FormatContext& context) {
    while (!hasFailed(context)) {
        char16_t* const unit = context.position;
        bool goOn = true;
        switch (unit[0]) {
        case 0:
            return;
        case u'%':
        case u'$':
        case u'\'':
            if (unit[1] == unit[0]) {
                emit(&context, unit[0]);
                context.position = unit + 2;
            } else if (unit[0] == u'%') {
                goOn = evaluateField(context);
            } else if (unit[0] == u'$') {
                goOn = evaluateCall(context);
            } else {
                goOn = emitRawText(context);
            }
            break;
        case u'[':
            goOn = evaluateSection(context);
            break;
        case u']':
        case u'(':
        case u')':
            goOn = syntaxError(context);
            break;
        default:
            emit(&context, unit[0]);
            context.position = unit + 1;
            break;
        }
        if (!goOn) {
            return;
        }
    }
}

// Owns the variable list of one formatString call.
class VariableList {
public:
    VariableList() = default;
    ~VariableList() {
        while (head_ != nullptr) {
            std::unique_ptr<FormatVariable> node(head_);
            head_ = node->next;
        }
    }
    VariableList(const VariableList&) = delete;
    VariableList& operator=(const VariableList&) = delete;

    FormatVariable** head() { return &head_; }

private:
    FormatVariable* head_ = nullptr;
};

uint32_t hashName(const char16_t* name, uint32_t* length) {
    uint32_t hash = 2166136261u;
    uint32_t units = 0;
    for (; name[units] != 0; ++units) {
        hash = (hash ^ toLowerAscii(name[units])) * 16777619u;
    }
    *length = units;
    return hash;
}

FormatVariable* findNode(FormatVariable** variables, const char16_t* name, uint32_t length,
                         uint32_t hash) {
    for (FormatVariable* node = *variables; node != nullptr; node = node->next) {
        if (node->nameHash != hash || node->name.length() != length) {
            continue;
        }
        const char16_t* const nodeName = node->name.data();
        uint32_t i = 0;
        while (i < length && toLowerAscii(nodeName[i]) == toLowerAscii(name[i])) {
            ++i;
        }
        if (i == length) {
            return node;
        }
    }
    return nullptr;
}

char16_t* duplicateText(const char16_t* text, uint32_t length) {
    auto* copy = static_cast<char16_t*>(std::malloc((static_cast<size_t>(length) + 1) * sizeof(char16_t)));
    if (copy != nullptr) {
        std::memcpy(copy, text, static_cast<size_t>(length) * sizeof(char16_t));
        copy[length] = 0;
    }
    return copy;
}

char16_t* duplicateText(const char16_t* text) {
    return duplicateText(text, wideLength(text));
}

}  // namespace

bool emit(FormatContext* context, char16_t unit) {
    return emitText(context, &unit, 1);
}

bool emitText(FormatContext* context, const char16_t* text, uint32_t length) {
    return context->output.append(text, length);
}

bool emitText(FormatContext* context, const char16_t* text) {
    return emitText(context, text, wideLength(text));
}

bool setVariable(FormatContext* context, const char16_t* name, const char16_t* value) {
    FormatSession& session = *context->session;
    CountedText newValue(session);
    if (!newValue.append(value, wideLength(value))) {
        return false;
    }
    uint32_t length = 0;
    const uint32_t hash = hashName(name, &length);
    if (FormatVariable* node = findNode(context->variables, name, length, hash)) {
        // A fresh block rather than the old one, which may be far larger than the new value.
        node->value = std::move(newValue);
        return true;
    }
    auto node = std::make_unique<FormatVariable>(
        FormatVariable{nullptr, CountedText(session), std::move(newValue), hash});
    if (!node->name.append(name, length)) {
        return false;
    }
    node->next = *context->variables;
    *context->variables = node.release();
    return true;
}

const char16_t* findVariable(FormatVariable** variables, const char16_t* name) {
    uint32_t length = 0;
    const uint32_t hash = hashName(name, &length);
    const FormatVariable* node = findNode(variables, name, length, hash);
    return node != nullptr ? node->value.data() : nullptr;
}

char16_t* formatString(const char16_t* format, FormatLookupField lookupField,
                       FormatReleaseField releaseField, void* userData) {
    try {
        WideTextBuffer ownedFormat(format);
        FormatSession session;
        VariableList variables;
        FormatContext context{CountedText(session), variables.head(), ownedFormat.data(),
                              lookupField, releaseField, userData, 0, 0, &session};
        evaluate(context);
        switch (session.failure) {
        case FormatFailure::nestedTooDeeply:
            return duplicateText(kNestedTooDeeplyText);
        case FormatFailure::resultTooLong:
            return duplicateText(kResultTooLongText);
        case FormatFailure::tooComplex:
            return duplicateText(kTooComplexText);
        case FormatFailure::none:
            break;
        }
        return duplicateText(context.output.data(), context.output.length());
    } catch (...) {
        // Only an allocation can throw here; the owners above have freed what was built.
        return nullptr;
    }
}
