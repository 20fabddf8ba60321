// Named, typed user options. Every setting is one static object that registers itself, when the
// library starts, at the head of one list; the rest of the plug-in reads the current values of
// these objects directly. The decode thread reads integer values without a lock while the
// configuration dialog may change them, so integer values are atomic words; text values are read
// as copies taken under a lock of their own.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "util/TextBuffer.h"

struct HKEY__;
struct tagLOGFONTA;

class Setting {
public:
    explicit Setting(const char* name);
    virtual ~Setting() = default;
    Setting(const Setting&) = delete;
    Setting& operator=(const Setting&) = delete;

    const TextBuffer& name() const { return name_; }
    Setting* next() const { return next_; }

    // Reads the value stored under `key`; what cannot be read leaves a usable value.
    virtual void load(HKEY__* key) = 0;
    // Writes the value under `key` when it differs from what load would give now.
    virtual void save(HKEY__* key) = 0;
    // Puts the value back to the one the setting starts with.
    virtual void resetToDefault() = 0;

    // The most recently registered setting; the list runs back to the first one.
    static Setting* head();
    // The registered setting with this exact name, or null.
    static Setting* find(const char* name);

private:
    TextBuffer name_;
    Setting* next_;
};

class IntSetting : public Setting {
public:
    // Values read from storage are clamped to [minValue, maxValue], the range the dialog offers,
    // so that no reader can index past one of its tables.
    IntSetting(const char* name, int32_t defaultValue, int32_t minValue = INT32_MIN, int32_t maxValue = INT32_MAX);

    int32_t value() const { return value_.load(std::memory_order_relaxed); }
    void set(int32_t v) { value_.store(v, std::memory_order_relaxed); }
    int32_t defaultValue() const { return defaultValue_; }
    int32_t clamp(int32_t v) const { return v < minValue_ ? minValue_ : v > maxValue_ ? maxValue_ : v; }
    void resetToDefault() override { set(defaultValue_); }
    void load(HKEY__* key) override;
    void save(HKEY__* key) override;

private:
    int32_t defaultValue_;
    int32_t minValue_;
    int32_t maxValue_;
    std::atomic<int32_t> value_;
};

// A text setting holds wide text. Its default is given in the ANSI code page; the defaults in
// use are plain ASCII, so they are widened unit by unit.
//
// The decode thread and the player's title query read text values while the configuration
// dialog may replace them, and a replacement frees the old text. So there is no reference to the
// value: a reader gets a copy of its own, taken under the setting's lock, under which every
// change is made too.
class TextSetting : public Setting {
public:
    TextSetting(const char* name, const char* defaultValue);

    WideTextBuffer copy() const;
    // The default never changes once the setting exists, so it can be read in place.
    const WideTextBuffer& defaultValue() const { return defaultValue_; }
    void set(const char16_t* text);
    void resetToDefault() override { set(defaultValue_.data()); }
    void load(HKEY__* key) override;
    void save(HKEY__* key) override;

private:
    // The stored text as load would read it; false when there is none.
    bool readStored(HKEY__* key, WideTextBuffer& text) const;

    mutable std::mutex lock_;
    WideTextBuffer value_;  // guarded by lock_
    WideTextBuffer defaultValue_;
};

// A font as the 60 bytes of a LOGFONTA. Its default is the stock GUI font, which is fetched when
// the value is first needed rather than while the library is being loaded.
class FontSetting : public Setting {
public:
    static constexpr uint32_t kBytes = 60;

    explicit FontSetting(const char* name);

    const tagLOGFONTA& value();
    void set(const tagLOGFONTA& font);
    bool isDefault();
    void resetToDefault() override;
    void load(HKEY__* key) override;
    void save(HKEY__* key) override;

private:
    void fillDefault(unsigned char* bytes) const;

    alignas(8) unsigned char value_[kBytes];
    bool filled_ = false;
};
