#include "source/StreamSaver.h"

#include <cstdlib>
#include <cstring>

#include "oggedit/WideFiles.h"
#include "settings/Settings.h"
#include "source/Source.h"
#include "titlefmt/FileInfo.h"
#include "util/SafeFileName.h"

namespace {

// Longest path the plain file calls take, without the terminator.
constexpr uint32_t kMaxPathUnits = MAX_PATH - 1;
// Longest name of one file or folder.
constexpr uint32_t kMaxNameUnits = 255;
// A file of Vorbis links, or of links of both codecs, is an Ogg file; one of Opus links alone is
// named as Opus files are (RFC 7845).
constexpr char16_t kOggExtension[] = u".ogg";
constexpr char16_t kOpusExtension[] = u".opus";
constexpr uint32_t kOggExtensionUnits = 4;
constexpr uint32_t kOpusExtensionUnits = 5;
// Names tried for one recording: "Name.ogg", then "Name (2).ogg" up to "Name (999).ogg".
constexpr int kMaxNumber = 999;
constexpr uint32_t kNumberUnits = 6;  // " (999)"
// The name when the title gives none.
constexpr char16_t kFallbackName[] = u"stream";
// The folder inside "dumpdir" where songs are written, and where those that are not whole stay.
constexpr char16_t kIncompleteFolder[] = u"incomplete\\";
// Temporary names tried when one is taken.
constexpr int kTemporaryTries = 16;

// In the ANSI mode every name goes to the system in the ANSI code page, where a character the
// code page cannot hold would turn into "?", which no file name may contain. Such characters
// become "_" here, before the name is made safe.
void keepToAnsiCodePage(WideTextBuffer& text) {
    if (text.empty()) return;
    const auto* wide = reinterpret_cast<const wchar_t*>(text.data());
    const int bytes = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide, -1, nullptr, 0, "_", nullptr);
    if (bytes <= 0) return;
    std::vector<char> ansi(static_cast<size_t>(bytes));
    WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide, -1, ansi.data(), bytes, "_", nullptr);
    const int units = MultiByteToWideChar(CP_ACP, 0, ansi.data(), -1, nullptr, 0);
    if (units <= 0) return;
    std::vector<wchar_t> back(static_cast<size_t>(units));
    MultiByteToWideChar(CP_ACP, 0, ansi.data(), -1, back.data(), units);
    text.assign(reinterpret_cast<const char16_t*>(back.data()));
}

bool endsWithSeparator(const WideTextBuffer& path) {
    return !path.empty() && (path.data()[path.length() - 1] == u'\\' || path.data()[path.length() - 1] == u'/');
}

bool nameTaken(DWORD error) {
    return error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS || error == ERROR_ACCESS_DENIED;
}

unsigned codecBit(oggedit::LinkCodec codec) {
    return codec == oggedit::LinkCodec::Opus ? 2u : 1u;
}

// The extension of a file that holds links of `codecs` (bits of codecBit): ".opus" for Opus
// alone, ".ogg" otherwise (also before any link is known, as it always was).
const char16_t* extensionOf(unsigned codecs) {
    return codecs == codecBit(oggedit::LinkCodec::Opus) ? kOpusExtension : kOggExtension;
}

uint32_t extensionUnits(const char16_t* extension) {
    return extension == kOpusExtension ? kOpusExtensionUnits : kOggExtensionUnits;
}

}  // namespace

StreamSaver::StreamSaver(const Source* owner)
    : owner_(owner), songs_(settingSsaveSongs.value() != 0), folder_(settingDumpDir.copy()) {
    // No folder, no recording: an empty setting would put it wherever the player runs.
    if (folder_.empty()) return;
    if (!endsWithSeparator(folder_)) folder_.appendChar(u'\\');
    if (songs_) {
        // Each song's file is made as its link begins; the folder must exist, as it must for
        // one file, and the recording is positioned from zero in every file it makes.
        if (!isFolderByWideName(folder_.data())) return;
        incomplete_.assign(folder_.data());
        incomplete_.append(kIncompleteFolder);
        copier_ = std::make_unique<oggedit::StreamCopier>(*this, true);
        return;
    }
    // A name no earlier file has: an existing file of that name is left alone.
    const DWORD tick = GetTickCount();
    for (int attempt = 0; attempt < kTemporaryTries; ++attempt) {
        path_.assign(folder_.data());
        path_.append(WideTextBuffer::format(L"oggtemp%u.foo", static_cast<unsigned>((tick + attempt) & 0xFFFF)).data());
        file_ = openFileByWideName(path_.data(), GENERIC_WRITE, 0, CREATE_NEW, FILE_ATTRIBUTE_HIDDEN);
        if (file_ != INVALID_HANDLE_VALUE) break;
        const DWORD error = GetLastError();
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) break;
    }
    if (file_ == INVALID_HANDLE_VALUE) {
        path_.clear();
        return;
    }
    copier_ = std::make_unique<oggedit::StreamCopier>(*this, settingFixSaved.value() != 0);
}

StreamSaver::~StreamSaver() {
    closeSaver();
}

void StreamSaver::writeStreamData(const void* bytes, uint32_t count) {
    if (!saving() || count == 0) return;
    if (!copier_->feed(static_cast<const uint8_t*>(bytes), count)) endAfterFailure();
}

bool StreamSaver::writeAll(const unsigned char* bytes, uint32_t count) {
    while (count > 0) {
        DWORD done = 0;
        const BOOL ok = WriteFile(file_, bytes, count, &done, nullptr);
        written_ += done;
        if (!ok || done == 0) return false;
        bytes += done;
        count -= done;
    }
    return true;
}

bool StreamSaver::writePage(const ogg_page& page, bool holdsAudio) {
    if (skippingLink_) return true;
    if (file_ == INVALID_HANDLE_VALUE) return false;
    const uint64_t start = written_;
    if (!writeAll(page.header, static_cast<uint32_t>(page.header_len)) ||
        !writeAll(page.body, static_cast<uint32_t>(page.body_len))) {
        return false;
    }
    if (holdsAudio) {
        // Kept so that a failure later can mark this page as the last one.
        lastAudioStart_ = start;
        audioEnd_ = written_;
        lastAudioPage_.assign(page.header, page.header + page.header_len);
        lastAudioPage_.insert(lastAudioPage_.end(), page.body, page.body + page.body_len);
    }
    return true;
}

void StreamSaver::endAfterFailure() {
    if (file_ == INVALID_HANDLE_VALUE) return;
    if (audioEnd_ == 0) {
        // Not one page of audio: nothing worth keeping.
        closeFile();
        deleteFileByWideName(path_.data());
        path_.clear();
        return;
    }
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(audioEnd_);
    if (SetFilePointerEx(file_, at, nullptr, FILE_BEGIN)) SetEndOfFile(file_);
    written_ = audioEnd_;
    // The page's header changes only in its flags and checksum, so it is written over in place,
    // which needs no room on a full disk.
    const size_t headerBytes = lastAudioPage_.size() >= 27 ? 27u + lastAudioPage_[26] : 0;
    if (headerBytes > 0 && headerBytes <= lastAudioPage_.size() && !(lastAudioPage_[5] & 0x04)) {
        lastAudioPage_[5] |= 0x04;
        ogg_page page;
        page.header = lastAudioPage_.data();
        page.header_len = static_cast<long>(headerBytes);
        page.body = lastAudioPage_.data() + headerBytes;
        page.body_len = static_cast<long>(lastAudioPage_.size() - headerBytes);
        ogg_page_checksum_set(&page);
        at.QuadPart = static_cast<LONGLONG>(lastAudioStart_);
        DWORD done = 0;
        if (SetFilePointerEx(file_, at, nullptr, FILE_BEGIN)) {
            WriteFile(file_, lastAudioPage_.data(), static_cast<DWORD>(headerBytes), &done, nullptr);
        }
    }
    closeFile();
    // A song cut off this way stays where it was written, in "incomplete".
    if (songs_) path_.clear();
}

void StreamSaver::closeFile() {
    if (file_ == INVALID_HANDLE_VALUE) return;
    CloseHandle(file_);
    file_ = INVALID_HANDLE_VALUE;
}

bool StreamSaver::openForAppend() {
    file_ = openFileByWideName(path_.data(), GENERIC_WRITE, 0, OPEN_EXISTING, 0);
    if (file_ == INVALID_HANDLE_VALUE) return false;
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(written_);
    if (!SetFilePointerEx(file_, at, nullptr, FILE_BEGIN)) {
        closeFile();
        return false;
    }
    return true;
}

uint32_t StreamSaver::nameRoom(const WideTextBuffer& folder, uint32_t extensionUnits) {
    // The whole path stays within the limit of the plain file calls, with room for a number.
    uint32_t room = kMaxPathUnits > folder.length() ? kMaxPathUnits - folder.length() : 0;
    if (room > kMaxNameUnits) room = kMaxNameUnits;
    return room > extensionUnits + kNumberUnits ? room - extensionUnits - kNumberUnits : 0;
}

WideTextBuffer StreamSaver::numberedName(const WideTextBuffer& folder, const WideTextBuffer& base, int number,
                                         const char16_t* extension) {
    WideTextBuffer name(folder.data());
    name.append(base.data());
    if (number > 1) name.append(WideTextBuffer::format(L" (%d)", number).data());
    name.append(extension);
    return name;
}

void StreamSaver::resetFileState() {
    written_ = 0;
    audioEnd_ = 0;
    lastAudioStart_ = 0;
    lastAudioPage_.clear();
}

bool StreamSaver::linkStarted(const oggedit::LinkStart& start) {
    if (!songs_) return noteLinkCodec(start.codec);
    // A link whose headers cannot be read would not play from its file either.
    skippingLink_ = !start.readable;
    if (skippingLink_) return true;
    return openSong(start);
}

bool StreamSaver::noteLinkCodec(oggedit::LinkCodec codec) {
    codecs_ |= codecBit(codec);
    // Before it is named the file has no extension to fix: naming looks at codecs_.
    if (!extension_ || extension_ == extensionOf(codecs_) || file_ == INVALID_HANDLE_VALUE) return true;
    // The link's header pages come next, so the file holds whole pages only: it is moved between
    // two of them, and every page of the new codec lands under the name that fits it.
    closeFile();
    if (moveToFreeName(folder_, base_, extensionOf(codecs_))) extension_ = extensionOf(codecs_);
    return openForAppend();
}

bool StreamSaver::moveToFreeName(const WideTextBuffer& folder, const WideTextBuffer& base,
                                 const char16_t* extension) {
    for (int number = 1; number <= kMaxNumber; ++number) {
        WideTextBuffer name = numberedName(folder, base, number, extension);
        // Never over an existing file: an earlier recording or song of that name keeps it, and
        // this one takes the next number.
        if (moveFileByWideName(path_.data(), name.data(), 0)) {
            path_ = std::move(name);
            return true;
        }
        if (!nameTaken(GetLastError())) break;
    }
    return false;
}

bool StreamSaver::openSong(const oggedit::LinkStart& start) {
    closeFile();
    path_.clear();
    resetFileState();

    // The name comes from this link's own comments: the decoder may still be playing the song
    // before, whose comments it holds.
    WideTextBuffer title;
    const long kbps = start.nominalBitrate / 1000;
    const bool opus = start.codec == oggedit::LinkCodec::Opus;
    CommentList comments;
    if (start.comments) comments = CommentList(*start.comments);
    if (char16_t* formatted =
            formatLinkTitle(owner_, settingSsaveFormat.copy().data(), start.comments ? &comments : nullptr,
                            static_cast<uint32_t>(start.serial), static_cast<int>(kbps), opus ? Codec::Opus : Codec::Vorbis)) {
        title.assign(formatted);
        std::free(formatted);
    }
    if (!unicodeEnabled) keepToAnsiCodePage(title);
    // Each song by its own codec.
    songExtension_ = extensionOf(codecBit(start.codec));
    // Sized for "incomplete", whose paths are the longer ones, so that the name fits both folders.
    const uint32_t room = nameRoom(incomplete_, extensionUnits(songExtension_));
    if (room == 0 || !makeFolderByWideName(incomplete_.data())) return false;
    songBase_ = safeFileNamePart(title.data(), room, kFallbackName);
    for (int number = 1; number <= kMaxNumber; ++number) {
        WideTextBuffer name = numberedName(incomplete_, songBase_, number, songExtension_);
        // Never over an existing file, as for one recording.
        file_ = openFileByWideName(name.data(), GENERIC_WRITE, 0, CREATE_NEW, 0);
        if (file_ != INVALID_HANDLE_VALUE) {
            path_ = std::move(name);
            return true;
        }
        if (!nameTaken(GetLastError())) break;
    }
    return false;
}

bool StreamSaver::linkEnded(bool whole) {
    if (!songs_) return true;
    if (skippingLink_) {
        skippingLink_ = false;
        return true;
    }
    closeFile();
    if (path_.empty()) return true;
    if (audioEnd_ == 0) {
        // Headers without a page of audio: nothing worth keeping.
        deleteFileByWideName(path_.data());
    } else if (whole) {
        // One move into "dumpdir"; a move that fails leaves the whole song in "incomplete", still
        // playable.
        moveToFreeName(folder_, songBase_, songExtension_);
    }
    path_.clear();
    resetFileState();
    return true;
}


void StreamSaver::nameSavedFile(Source& source) {
    if (songs_ || !unnamed_ || path_.empty()) return;
    unnamed_ = false;

    WideTextBuffer title;
    if (char16_t* formatted = formatTitle(source, settingSsaveFormat.copy().data())) {
        title.assign(formatted);
        std::free(formatted);
    }
    if (!unicodeEnabled) keepToAnsiCodePage(title);
    // The extension fits the links the copy holds by now (the decoder has read no more than
    // the copier has seen). Room is left for the longest extension the file may still get: a
    // file that holds a Vorbis link stays ".ogg", one that does not may yet become ".opus"
    // (when its first link comes only now) or ".ogg" (when a Vorbis link follows).
    const bool vorbisHeld = (codecs_ & codecBit(oggedit::LinkCodec::Vorbis)) != 0;
    const uint32_t room = nameRoom(folder_, vorbisHeld ? kOggExtensionUnits : kOpusExtensionUnits);

    const bool recording = file_ != INVALID_HANDLE_VALUE;
    closeFile();
    if (room > 0) {
        base_ = safeFileNamePart(title.data(), room, kFallbackName);
        if (moveToFreeName(folder_, base_, extensionOf(codecs_))) extension_ = extensionOf(codecs_);
    }
    // When no name could be had the recording goes on under its temporary name, made visible.
    setFileAttributesByWideName(path_.data(), FILE_ATTRIBUTE_NORMAL);
    if (recording && !openForAppend()) copier_.reset();
}

void StreamSaver::closeSaver() {
    if (file_ != INVALID_HANDLE_VALUE && copier_) {
        // With a file per song, the song in hand ends here cut off, and stays in "incomplete".
        if (!copier_->finish()) {
            endAfterFailure();
        } else if (!songs_ && audioEnd_ > 0 && written_ > audioEnd_) {
            // Stopped after a new link's headers and before its audio: those pages would end the
            // file with a link that has no last page. The file ends with the link before, whose
            // last page is marked so.
            LARGE_INTEGER at;
            at.QuadPart = static_cast<LONGLONG>(audioEnd_);
            if (SetFilePointerEx(file_, at, nullptr, FILE_BEGIN) && SetEndOfFile(file_)) written_ = audioEnd_;
        }
    }
    closeFile();
    copier_.reset();
    if (songs_) {
        path_.clear();
        return;
    }
    if (!path_.empty() && (unnamed_ || audioEnd_ == 0)) deleteFileByWideName(path_.data());
    path_.clear();
}
