// The import workflow.
#include "cert/import_workflow.h"

#include <QFile>
#include <QFileInfo>
#include <string>
#include <vector>

#include "cert/cert_file_reader.h"
#include "cert/cert_importer.h"
#include "cert/cert_inspection.h"
#include "cert/cert_operation_host.h"
#include "cert/container_probe.h"
#include "config/language_manager.h"
#include "token/pkcs11_guards.h"
#include "token/product_profile.h"
#include "token/user_interface.h"

namespace tarnel {

namespace {

// This is not const because a CK_ATTRIBUTE's pValue points to non-const data.
CK_BBOOL kTrue = CK_TRUE;

QString Text(int id, const char* english) {
    return TranslateText(id, QString::fromLatin1(english));
}

// The two translated parts are joined with no space between them.
QString ImportingFailed() {
    return Text(33068, "Importing") + Text(33001, "Failed!");
}
QString ImportingSuccess() {
    return Text(33068, "Importing") + Text(33000, "Success!");
}
QString NotRecognized() {
    return Text(33042, "Certificates File Format is not recognized or supported");
}
QString NotEnoughMemory() {
    return Text(33040, "Not enough memory to store certificate");
}
QString SameKeyset() {
    return Text(33078,
                "Same certificate or keyset found in this container.Please selecte another "
                "container or build a new one");
}

// The outcome of a PKCS#12 write in the wait window.
QString Pkcs12Outcome(int r) {
    switch (r) {
        case CertImporter::kWriteOk:
            return ImportingSuccess();
        case CertImporter::kWriteNoMemory:
        case CertImporter::kWriteTokenFull:
            return NotEnoughMemory();
        case CertImporter::kWriteBadCertificate:
            return NotRecognized();
        case CertImporter::kWriteFailed:
            return Text(33045, "Importing certificate failed");
        case CertImporter::kWriteSameKey:
            return SameKeyset();
        case CertImporter::kWriteContainerFailed:
            return Text(33044, "Importing key pair failed");
        case CertImporter::kWriteProtected:
            return Text(33085, "Operation failed! The card is written-protected");
        default:
            return ImportingFailed();
    }
}

// The outcome of a PKCS#7 or single-certificate write.
QString CertificateOutcome(int r) {
    switch (r) {
        case CertImporter::kWriteOk:
            return ImportingSuccess();
        case CertImporter::kWriteNoMemory:
        case CertImporter::kWriteTokenFull:
            return NotEnoughMemory();
        case CertImporter::kWriteKeyLength:
            return Text(33027, "Please select the token to use");
        default:
            return ImportingFailed();
    }
}

// Run holds one import from start to end: Start fills the slot, session, file bytes, container and
// key spec, and one of the Import methods writes with them.
class Run {
public:
    explicit Run(CertOperationHost& host) : host_(host), ui_(host.ui()), title_(host.title()) {}

    int Start();

private:
    void Info(const QString& text) { ui_.ShowMessage(text, title_, kStyleInformation); }
    void Stop(const QString& text) { ui_.ShowMessage(text, title_, kStyleError); }
    bool Ask(const QString& text) {
        return ui_.ShowMessage(text, title_, kStyleQuestionForeground) == kIdYes;
    }

    // Writes under the wait window and shows the outcome; the tree is rebuilt afterwards.
    template <typename Write, typename Outcome>
    int WriteUnderWait(Write write, Outcome outcome, int pause_ms);

    int ImportPkcs12();
    int ImportPkcs7();
    int ImportSingle();

    CertOperationHost& host_;
    UserInterface& ui_;
    QString title_;
    CK_SLOT_ID slot_ = 0;
    CK_SESSION_HANDLE session_ = 0;
    std::vector<std::uint8_t> file_;
    // An empty container_ is passed on as a null name.
    std::string container_;  // 8-bit; empty: a GUID name is made
    bool new_container_ = false;
    std::uint32_t key_spec_ = 1;
    CertImporter importer_;
};

template <typename Write, typename Outcome>
int Run::WriteUnderWait(Write write, Outcome outcome, int pause_ms) {
    // The second BeginWait call replaces the busy text with the outcome, so the result stays
    // visible during the pause.
    ui_.BeginWait(Text(33006, "Importing...DO NOT remove the token!"));
    host_.SetBusy(true);
    const int r = write();
    ui_.BeginWait(outcome(r));
    host_.SetBusy(false);
    // After the write the login state is read again if the token no longer counts as logged in,
    // and the token's tree is rebuilt before the outcome window closes.
    if (!host_.IsLoggedIn(slot_)) host_.RefreshLoginState(slot_);
    host_.RebuildToken(slot_);
    host_.Pause(pause_ms);
    ui_.EndWait();
    // The result is 1 whatever the write returned; its outcome is shown only in the wait window.
    return 1;
}

// Start returns 254 for an unreadable selection and -1 for an unexpected dialog answer. Otherwise
// it returns 0 when it stops, or the result of the Import method.
int Run::Start() {
    const CertSelection sel = host_.Selection();
    if (sel.present && !sel.readable) {
        Info(Text(33003, "Error"));
        return 254;
    }
    if (!sel.present || sel.token_slot == 0) {
        Info(Text(33027, "Please select the token to use"));
        return 0;
    }
    slot_ = sel.token_slot;
    host_.SelectToken(slot_);
    if (!host_.IsLoggedIn(slot_)) {
        Info(Text(33030, "Please login"));
        return 0;
    }

    // What the dialog needs: the token's containers and the preselection.
    session_ = host_.Session(slot_);
    if (!session_) {
        Info(Text(33003, "Error"));
        return 0;
    }
    ImportDialogState state;
    state.caption = title_;
    // Selection kinds 3 to 9 start the dialog in existing-container mode, and kind 9 marks the
    // candidate itself as a container.
    state.container_mode = sel.kind >= 3 && sel.kind <= 9 ? 1 : 0;
    state.key_spec = 1;
    state.import_all = host_.import_all_preference();
    state.containers = ListContainerNames(host_.functions(), session_);
    state.preselect = host_.display_simple();
    state.candidate = sel.container_candidate;
    state.candidate_is_container = sel.kind == 9;
    state.token_without_children = sel.token_without_children;
    const int answer = host_.RunImportDialog(state);
    if (answer == kIdCancel) return 0;
    if (answer != kIdOk) return -1;

    // Only an explicit choice in the dialog changes the stored preference. With the choice left
    // empty, the earlier preference is used.
    if (state.import_all_choice) host_.set_import_all_preference(*state.import_all_choice);
    const bool import_all = host_.import_all_preference();
    key_spec_ = state.key_spec == 2 ? 2 : 1;

    // The file: a vanished or unreadable file, a short read, an empty or oversized file.
    QFile file(state.path);
    if (!file.open(QIODevice::ReadOnly)) {
        Stop(Text(33001, "Error"));
        return 0;
    }
    const qint64 size = file.size();
    if (size == 0) {
        Stop(NotRecognized());
        return 0;
    }
    if (size < 0 || static_cast<std::uint64_t>(size) > kMaxCertificateFileSize) {
        // Refused before it is read: no certificate file is this large.
        Stop(NotRecognized());
        return 0;
    }
    // One byte more than the size is requested, so that a file that grew after size() was read
    // also gives a different count and is refused. For example, with size 1000, a read of 1001
    // bytes fails the check, and so does a read of 900.
    file_.resize(static_cast<std::size_t>(size) + 1);
    const qint64 got = file.read(reinterpret_cast<char*>(file_.data()), size + 1);
    if (got != size) {
        Stop(Text(33041, "The file does not exist"));
        return 0;
    }
    // The extra byte is dropped again, leaving exactly the file's bytes.
    file_.resize(static_cast<std::size_t>(size));
    file.close();

    const QString name = state.container_mode == 1 ? state.existing_name : state.new_name;
    new_container_ = state.container_mode != 1;
    // The limit of 260 is checked both on the characters and on the 8-bit bytes, since the local
    // 8-bit encoding can be longer than the QString.
    container_ = name.toLocal8Bit().toStdString();
    // A backslash would split the container path into reader and container.
    if (name.size() >= 260 || container_.size() >= 260 || name.contains(QLatin1Char('\\'))) {
        Stop(Text(33001, "Error"));
        return 0;
    }

    if (importer_.BindLibrary(host_.functions(), host_.extensions(), host_.symbol_lookup()) != 0) {
        Stop(Text(33001, "Error"));
        return 0;
    }
    const bool check_duplicates = !host_.duplicate_cert_allowed();
    // An empty password is passed as an empty string, not as a null pointer. The password is wiped
    // straight after loading, whatever the result.
    const int loaded = importer_.LoadCertificateFile(
        file_.data(), file_.size(), check_duplicates,
        state.password.empty() ? "" : state.password.chars(), state.password.size());
    state.password.Wipe();
    if (loaded == CertImporter::kLoadDecodingFailed) {
        Info(Text(33048, "Error occured when decoding, maybe because of invalid password is used"));
        return 0;
    }
    if (loaded == CertImporter::kLoadNotRecognized) {
        Info(NotRecognized());
        return 0;
    }
    if (loaded != CertImporter::kLoadOk) {
        Info(Text(33001, "Error"));
        return 0;
    }
    // The duplicate check runs only when duplicates are not allowed, and only the result 12 ends
    // the import here.
    if (check_duplicates && importer_.FindDuplicateOfSource(slot_) == 12) {
        Info(Text(33015, "There exists same certificate in the token"));
        return 0;
    }
    importer_.set_import_all(import_all);
    importer_.set_provider_name(ProductProfile::Instance().CspName());
    // The kind of file the importer found, and not the file's extension, chooses how it is
    // written.
    switch (importer_.source().source_kind) {
        case SourceKind::kPkcs12:
            return ImportPkcs12();
        case SourceKind::kPkcs7:
            return ImportPkcs7();
        case SourceKind::kSingleCertificate:
            // Several certificates (a PEM bundle) have no key pair to join: a collection.
            if (importer_.source().other_certificates.size() > 1) return ImportPkcs7();
            return ImportSingle();
        default:
            Stop(NotRecognized());
            return 0;
    }
}

int Run::ImportPkcs12() {
    const char* name = container_.empty() ? nullptr : container_.c_str();
    const std::uint32_t version = host_.CardVersion(slot_);
    // With no name a GUID is made in check mode; the write must use the same one.
    int r = importer_.WriteToToken(slot_, session_, version, name, key_spec_, new_container_,
                                   nullptr, 0, true);
    if (!name && !importer_.last_write().container_name.empty())
        container_ = importer_.last_write().container_name;
    switch (r) {
        case CertImporter::kWriteOk:
            break;
        case CertImporter::kWriteKeyLength: {
            // If the range query fails, the zeros stay in the message.
            CK_ULONG lo = 0, hi = 0;
            (void)importer_.GetRsaKeyLengthRange(slot_, &lo, &hi);
            QString text =
                Text(33084, "Token supports RSA key pairs is %ld bits - %ld bits  only!");
            // Each replace fills the first "%ld" that is still left, so lo goes into the first one
            // and hi into the second, as in "1024 bits - 2048 bits".
            text.replace(text.indexOf(QStringLiteral("%ld")), 3, QString::number(lo));
            text.replace(text.indexOf(QStringLiteral("%ld")), 3, QString::number(hi));
            Info(text);
            return 0;
        }
        case CertImporter::kWriteSameKey:
            Info(SameKeyset());
            return 0;
        case CertImporter::kWriteContainerInUse:
            if (!Ask(Text(33055,
                          "There exists certificate(s) and/or key(s) in the container. They "
                          "would be replaced if the same usage is selected") +
                     QStringLiteral("\r\n") + Text(33039, "Continue?"))) {
                return 0;
            }
            // After the user agrees, the write goes into the existing container, replacing what is
            // there, instead of creating a new one.
            new_container_ = false;
            break;
        default:
            Stop(Text(33001, "Error"));
            return 0;
    }
    // The real write uses container_, which by now holds the GUID name from the check run when no
    // name was given.
    return WriteUnderWait(
        [&] {
            return importer_.WriteToToken(slot_, session_, version, container_.c_str(), key_spec_,
                                          new_container_, nullptr, 0, false);
        },
        Pkcs12Outcome, 1600);
}

int Run::ImportPkcs7() {
    // A collection gets no check run or probe; it is written in one step and its outcome shown.
    return WriteUnderWait(
        [&] {
            return importer_.WriteToToken(slot_, session_, host_.CardVersion(slot_),
                                          container_.empty() ? nullptr : container_.c_str(),
                                          key_spec_, new_container_, nullptr, 0, false);
        },
        CertificateOutcome, 1600);
}

int Run::ImportSingle() {
    ContainerProbe probe;
    // ContainerProbe::Init expects the 8-bit name with its zero byte, or null for no name, so an
    // empty container_ gives an empty vector.
    const std::vector<std::uint8_t> name_bytes = [&] {
        std::vector<std::uint8_t> v(container_.begin(), container_.end());
        if (!v.empty()) v.push_back(0);
        return v;
    }();
    if (probe.Init(slot_, session_, host_.functions(), file_.data(), file_.size(),
                   name_bytes.empty() ? nullptr : reinterpret_cast<const char*>(name_bytes.data()),
                   name_bytes.size()) != CKR_OK ||
        probe.Examine() != CKR_OK) {
        Stop(ImportingFailed());
        return 0;
    }
    std::vector<std::uint8_t> id_override;
    CK_OBJECT_HANDLE replaced = 0;
    CK_OBJECT_HANDLE public_key = 0;
    CK_OBJECT_HANDLE certificate = 0;
    // Placing beside a key pair gives the certificate the public key's CKA_ID. With no public key
    // (0), the certificate keeps its own id.
    if (probe.CanPlace(&public_key)) {
        if (public_key && ReadAttribute(host_.functions(), session_, public_key, CKA_ID,
                                        &id_override) != CKR_OK) {
            Stop(ImportingFailed());
            return 0;
        }
    } else if (probe.FindFullMatch(&certificate)) {
        // For a replacement, the old certificate's CKA_ID is carried over, and its value is read
        // only to name it in the question.
        std::vector<std::uint8_t> value;
        if (ReadAttribute(host_.functions(), session_, certificate, CKA_ID, &id_override) !=
                CKR_OK ||
            ReadAttribute(host_.functions(), session_, certificate, CKA_VALUE, &value) != CKR_OK) {
            Stop(ImportingFailed());
            return 0;
        }
        QString shown = value.empty() ? QStringLiteral("-") : GetCertificateDisplayName(value);
        if (shown.isEmpty()) shown = QStringLiteral("-");
        QString text = Text(
            33063, "the certificate to be imported will replace the existing certificate: %s.");
        text.replace(QStringLiteral("%s"), shown);
        if (!Ask(text + QStringLiteral("\r\n") + Text(33039, "Continue?"))) return 0;
        replaced = certificate;
    } else {
        Info(Text(33062,
                  "No key pair matching the certificate is found in the container. Please "
                  "select another container or create a new container"));
        return 0;
    }
    return WriteUnderWait(
        [&] {
            // The attribute points into id_override, which outlives the write because the lambda
            // captures it by reference and runs inside this method.
            CK_ATTRIBUTE override_id{CKA_ID, id_override.data(), id_override.size()};
            // Without a public key or a certificate to replace, the write adds no id attribute.
            const bool with_override = public_key != 0 || replaced != 0;
            const int r = importer_.WriteToToken(
                slot_, session_, host_.CardVersion(slot_),
                container_.empty() ? nullptr : container_.c_str(), key_spec_, new_container_,
                with_override ? &override_id : nullptr, with_override ? 1 : 0, false);
            // The old certificate goes only once its successor is on the token, so that a
            // failed write loses nothing.
            if (r == CertImporter::kWriteOk && replaced)
                (void)host_.functions()->C_DestroyObject(session_, replaced);
            return r;
        },
        CertificateOutcome, 2000);
}

}  // namespace

int ImportCertificate(CertOperationHost& host) {
    // A fresh Run for each call means that no file bytes, session or container carry over from an
    // earlier import.
    Run run(host);
    return run.Start();
}

QStringList ListContainerNames(CK_FUNCTION_LIST* functions, CK_SESSION_HANDLE session) {
    QStringList names;
    // A missing function list or session gives an empty list.
    if (!functions || !session) return names;
    CK_ATTRIBUTE templ[] = {{CKA_TOKEN, &kTrue, sizeof kTrue}};
    // At most this many token objects are looked at for container names.
    constexpr std::size_t kMaxListedObjects = 100'000;
    std::vector<CK_OBJECT_HANDLE> objects;
    {
        // The search object's life ends with this block, before any attribute of the found objects
        // is read.
        ObjectSearch search(functions, session, templ);
        objects = search.Take(kMaxListedObjects);
    }
    for (CK_OBJECT_HANDLE h : objects) {
        CK_OBJECT_CLASS cls = 0;
        CK_ATTRIBUTE a{CKA_CLASS, &cls, sizeof cls};
        // Objects whose class cannot be read are skipped along with certificates, so names come
        // only from key objects and other non-certificate objects.
        if (functions->C_GetAttributeValue(session, h, &a, 1) != CKR_OK || cls == CKO_CERTIFICATE)
            continue;
        std::vector<std::uint8_t> value;
        if (ReadAttribute(functions, session, h, TARNEL_CKA_CONTAINER_NAME, &value) != CKR_OK)
            continue;
        while (!value.empty() && value.back() == 0) value.pop_back();
        if (value.empty()) continue;
        const QString name = QString::fromLocal8Bit(QByteArray(
            reinterpret_cast<const char*>(value.data()), static_cast<qsizetype>(value.size())));
        // Each name appears once, in the order it was first found, however many objects carry it.
        if (!names.contains(name)) names.append(name);
    }
    return names;
}

}  // namespace tarnel
