// xml2db end to end: the real binary on small documents, with its standard
// output, standard error, exit status and stored files (read back through the
// object-list library) checked together.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/kit.h"
#include "vask_objlist.h"
#include "support/scratch_dir.h"

#ifndef XML2DB_EMULATOR_WORDS
#define XML2DB_EMULATOR_WORDS
#endif

// POSIX leaves the declaration of this variable to the program; run filters it to build the
// child's environment.
extern char **environ;

namespace fs = std::filesystem;

namespace {

// What a finished run left behind. A status of -1 means that the process could not be started or
// was ended by a signal, so it cannot be mistaken for an exit status.
struct result {
    int status = -1;
    std::string out, err;
};

// One run of xml2db in a fresh database root (root/output exists), with a
// scratch directory beside it for inputs and captured streams.
class run_fixture : public ::testing::Test {
  protected:
    // Declared before the paths that are taken from it. Input files and captured streams lie in
    // base, beside root and not inside it, so the tests can list root and output without meeting
    // files of their own making.
    scratch_dir scratch{"xml2db"};
    fs::path base, root, output;

    void SetUp() override {
        ASSERT_FALSE(scratch.path().empty());
        base = scratch.path();
        root = base / "root";
        output = root / "output";
        fs::create_directories(output);
    }

    // Runs xml2db (the testing build unless program names another) with
    // args; extra environment entries "NAME=value"; stdin from a pipe holding
    // piped when given; in directory cwd when given. On a cross build the
    // emulator runs it, and the guest still sees program as its argv[0].
    result run(const std::vector<std::string> &args, const std::vector<std::string> &env = {},
               const std::string *piped = nullptr, const std::string &program = XML2DB_PATH,
               const fs::path &cwd = {}, const fs::path &stdin_file = {}, bool env_first = false) {
        std::vector<std::string> env_strings;
        // The position of env matters to one test alone, which reads the process environment as a
        // file and needs its entry at the very beginning. Other runs get it after the inherited
        // variables.
        if (env_first) env_strings = env;
        // Settings of the converter and its object-list library in the tester's own environment
        // are dropped, so that a run depends on what the test passes and on nothing set outside.
        for (char **e = environ; *e != nullptr; ++e)
            if (std::strncmp(*e, "VASK_", 5) != 0 && std::strncmp(*e, "XML2DB_", 7) != 0)
                env_strings.push_back(*e);
        // An entry of env replaces the default of its name.
        for (std::string fallback : {"VASK_DB_ROOT=" + root.string(), std::string("VASK_DB_SYNC=0")}) {
            // The name is kept with its equals sign, so a longer variable name that starts alike
            // does not count as a replacement. An entry with nothing after the sign does count,
            // which is how a test passes VASK_DB_ROOT set but empty.
            const std::string name = fallback.substr(0, fallback.find('=') + 1);
            if (std::none_of(env.begin(), env.end(), [&](const std::string &e) { return e.rfind(name, 0) == 0; }))
                env_strings.push_back(fallback);
        }
        if (!env_first) env_strings.insert(env_strings.end(), env.begin(), env.end());
        // The pointer arrays are filled after their string vectors are complete. Another push_back
        // on a string vector could move its strings and leave these pointers dangling.
        std::vector<char *> envp, argv;
        for (auto &s : env_strings) envp.push_back(&s[0]);
        envp.push_back(nullptr);
        // The macro expands to nothing or to emulator words that bring their own commas, so
        // arg_strings[0] is the program itself in a native build and the emulator in a cross
        // build.
        std::vector<std::string> arg_strings{XML2DB_EMULATOR_WORDS program};
        arg_strings.insert(arg_strings.end(), args.begin(), args.end());
        for (auto &s : arg_strings) argv.push_back(&s[0]);
        argv.push_back(nullptr);

        // Both streams go to files, not pipes: the child cannot block on output that nobody reads
        // while this function is still feeding its standard input.
        const std::string out_path = (base / "stdout").string(), err_path = (base / "stderr").string();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // The actions are carried out in the order they were added: the two stream files are
        // opened first, then the directory changes, and a standard input file given as a relative
        // path would be looked up in the new directory.
        if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
        if (!stdin_file.empty()) posix_spawn_file_actions_addopen(&actions, 0, stdin_file.c_str(), O_RDONLY, 0);
        int pipe_fds[2] = {-1, -1};
        if (piped != nullptr) {
            EXPECT_EQ(pipe(pipe_fds), 0);
            posix_spawn_file_actions_adddup2(&actions, pipe_fds[0], 0);
            posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
            // The child must give up its copy of the write end. As long as it held one, its own
            // reading of standard input would wait for more data instead of reaching the end.
            posix_spawn_file_actions_addclose(&actions, pipe_fds[1]);
        }
        pid_t pid = -1;
        result r;
        // This call returns the error number instead of setting errno, so the message below is
        // made from the return value.
        int spawned = posix_spawnp(&pid, arg_strings[0].c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        EXPECT_EQ(spawned, 0) << strerror(spawned);
        if (piped != nullptr) {
            // With the parent's read end closed, the child holds the last one. Once the child
            // exits, a write fails with EPIPE instead of blocking on a full pipe.
            close(pipe_fds[0]);
            // The converter may stop reading early (a refused input): no SIGPIPE.
            signal(SIGPIPE, SIG_IGN);
            size_t done = 0;
            // A pipe takes as much as it has room for, so one write may cover part of the text and
            // the loop goes on from there. An error ends the loop without failing the test, since
            // a refused input is an expected case.
            while (done < piped->size()) {
                ssize_t n = write(pipe_fds[1], piped->data() + done, piped->size() - done);
                if (n <= 0) break;
                done += static_cast<size_t>(n);
            }
            // Closing the write end is what tells the converter that its input is complete;
            // waiting for the child before this would leave both processes waiting.
            close(pipe_fds[1]);
        }
        if (spawned != 0) return r;
        // Reached only when the child exists. Waiting before the files are read makes sure that
        // they hold the whole output.
        int wstatus = 0;
        EXPECT_EQ(waitpid(pid, &wstatus, 0), pid);
        EXPECT_TRUE(WIFEXITED(wstatus)) << "xml2db did not exit normally, wait status " << wstatus;
        r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
        r.out = read_file(out_path);
        r.err = read_file(err_path);
        return r;
    }

    // Runs xml2db on a document written to a scratch file.
    result run_document(const std::string &xml, const std::vector<std::string> &env = {}) {
        // Each call overwrites the same in.xml, so a test may afterwards run other options on the
        // document it passed last.
        write_file(base / "in.xml", xml);
        return run({(base / "in.xml").string()}, env);
    }

    // Every stored file read back: "file: [object]k=v,k=v" lines; a file that
    // does not load shows its errno.
    std::string stored() {
        std::string s;
        for (const auto &name : entries(output)) {
            s += name + ":";
            // Cleared so that the text shown for an unreadable file belongs to this load and not
            // to an earlier call.
            errno = 0;
            vask_objlist *list = vask_loadLocalDB((output / name).c_str());
            if (list == nullptr) {
                s += std::string(" unreadable: ") + strerror(errno) + "\n";
                continue;
            }
            for (vask_object *obj = VASK_FIRST_OBJ(list); obj; obj = VASK_NEXT_OBJ(list, obj)) {
                s += std::string(" [") + obj->name + "]";
                // The parameters come out in the order they are held in the object, so the
                // expected strings check their order as well as their values.
                for (size_t i = 0; i < obj->param_count; ++i)
                    s += (i ? "," : "") + std::string(obj->params[i].name) + "=" + obj->params[i].value;
            }
            s += "\n";
            vask_delObj(list, 4, 3);
        }
        return s;
    }
};

using xml2db = run_fixture;

// What xml2db says of a model refused for its size (or, read from a pipe,
// for being larger than the limit).
std::string refusal(const std::string &what, size_t limit, size_t size, bool at_least) {
    return "xml2db: cannot read " + what + ": " + (at_least ? "more than " : "") + std::to_string(size) +
           " bytes, larger than the input limit of " + std::to_string(limit) + " bytes (XML2DB_MAX_INPUT)\n";
}

// What xml2db says of a model that needs more memory than the budget.
std::string over_budget(const std::string &what, size_t budget) {
    return "xml2db: cannot convert " + what + ": it needs more memory than the budget of " + std::to_string(budget) +
           " bytes (XML2DB_MAX_MEMORY)\n";
}

// Documents whose every object is stored: what is echoed, what lands where,
// and the warnings of what no object takes.
TEST_F(xml2db, export_cases) {
    struct {
        const char *xml, *out, *files, *note;
        const char *err = "";
    } rows[] = {
        {"<Config/>", "", "", "root without children"},
        {"<Config>text only</Config>", "", "", "root with text, no children",
         "xml2db: warning: line 1: the root Config has no child element, so no object takes its text or "
         "attributes\n"},
        {"<Config><A>1</A><B>two</B></Config>",
         "OBJECT NAME: Config. \nNAME: A VALUE: 1\nNAME: B VALUE: two\n",
         "Config.: [Config.]A=1,B=two\n", "root with leaves"},
        {"<R><A>1</A><X><c>2</c></X><B>3</B></R>",
         "OBJECT NAME: R. \nNAME: A VALUE: 1\nOBJECT NAME: R.X \nNAME: c VALUE: 2\n",
         "R.: [R.]A=1\nR.X: [R.X]c=2\n", "leaf B after the first child object is dropped",
         "xml2db: warning: R., line 1: leaf B comes after the child object X and no object takes it\n"},
        {"<Dev><Port Instance=\"2\"><Speed>100</Speed></Port></Dev>",
         "OBJECT NAME: Dev. \nOBJECT NAME: Dev.Port.2 \nNAME: Speed VALUE: 100\n",
         "Dev.: [Dev.]\nDev.Port.2: [Dev.Port.2]Speed=100\n", "instance number after the name"},
        {"<!DOCTYPE Dev [<!ATTLIST Port Instance CDATA '7'>]>"
         "<Dev><Port><a>1</a></Port><Port Instance='8'><a>2</a></Port></Dev>",
         "OBJECT NAME: Dev. \nOBJECT NAME: Dev.Port.7 \nNAME: a VALUE: 1\n"
         "OBJECT NAME: Dev.Port.8 \nNAME: a VALUE: 2\n",
         "Dev.: [Dev.]\nDev.Port.7: [Dev.Port.7]a=1\nDev.Port.8: [Dev.Port.8]a=2\n",
         "declared Instance default, overridden by an own attribute"},
        {"<Dev Instance='5'><a>1</a></Dev>", "OBJECT NAME: Dev. \nNAME: a VALUE: 1\n",
         "Dev.: [Dev.]a=1\n", "the root's own Instance is not used",
         "xml2db: warning: Dev., line 1: attribute Instance of object Dev is stored nowhere\n"},
        {"<!DOCTYPE R [<!ENTITY e 'x &amp; y'>]><R><a>  &e; &lt;\r\n z </a><b/><c></c></R>",
         "OBJECT NAME: R. \nNAME: a VALUE:   x & y <\\n z \nNAME: b VALUE: \nNAME: c VALUE: \n",
         "R.: [R.]a=  x & y <\n z ,b=,c=\n", "text as parsed: entities, line ends, spaces; empty leaves"},
        {"<R><A><A1><x>1</x></A1><y>dropped</y></A><B><B1><z>2</z></B1></B><C>3</C></R>",
         "OBJECT NAME: R. \nOBJECT NAME: R.A \nOBJECT NAME: R.B \nOBJECT NAME: R.A.A1 \nNAME: x VALUE: 1\n"
         "OBJECT NAME: R.B.B1 \nNAME: z VALUE: 2\n",
         "R.: [R.]\nR.A: [R.A]\nR.A.A1: [R.A.A1]x=1\nR.B: [R.B]\nR.B.B1: [R.B.B1]z=2\n",
         "breadth-first by sibling chains",
         "xml2db: warning: R., line 1: leaf C comes after the child object A and no object takes it\n"
         "xml2db: warning: R.A, line 1: leaf y comes after the child object A1 and no object takes it\n"},
        {"<R><S Instance='1'><T Instance='2'><U><v>deep</v></U></T></S></R>",
         "OBJECT NAME: R. \nOBJECT NAME: R.S.1 \nOBJECT NAME: R.S.1.T.2 \nOBJECT NAME: R.S.1.T.2.U \n"
         "NAME: v VALUE: deep\n",
         "R.: [R.]\nR.S.1: [R.S.1]\nR.S.1.T.2: [R.S.1.T.2]\nR.S.1.T.2.U: [R.S.1.T.2.U]v=deep\n",
         "instances at every depth"},
        {"<R><a>1</a><a>2</a></R>", "OBJECT NAME: R. \nNAME: a VALUE: 1\nNAME: a VALUE: 2\n",
         "R.: [R.]a=2\n", "a parameter set twice keeps the last value"},
        {"<R><p>\xc3\xa9t\xc3\xa9 [x]=\\y\ttab</p></R>",
         "OBJECT NAME: R. \nNAME: p VALUE: \xc3\xa9t\xc3\xa9 [x]=\\y\\ttab\n",
         "R.: [R.]p=\xc3\xa9t\xc3\xa9 [x]=\\y\ttab\n", "bytes the file format escapes, echoed escaped"},
    };
    for (const auto &row : rows) {
        fs::remove_all(output);
        fs::create_directory(output);
        result r = run_document(row.xml);
        EXPECT_EQ(r.status, 0) << row.note;
        EXPECT_EQ(r.out, row.out) << row.note;
        EXPECT_EQ(r.err, row.err) << row.note;
        EXPECT_EQ(stored(), row.files) << row.note;
    }
}

// One model holds names of both kinds, and echo and files are compared in full: masking has to
// change what is printed while the stored values stay usable. Pass, Keyword and Monkey show that
// similar names are printed as they are.
TEST_F(xml2db, secrets_masked_on_stdout_only) {
    result r = run_document(
        "<R><Password>p1</Password><KeyPassphrase>p2</KeyPassphrase><PreSharedKey>p3</PreSharedKey>"
        "<WEPKey1>p4</WEPKey1><X_Secret>p5</X_Secret><adminpassword>p6</adminpassword>"
        "<WEPKEY>p7</WEPKEY><AdminPasswd>p9</AdminPasswd><SecretS>p8</SecretS><PSK>p10</PSK>"
        "<Pass_word>p11</Pass_word><Pre-Shared-Key>p12</Pre-Shared-Key><wpa-psk>p13</wpa-psk>"
        "<Pass>visible</Pass><Keyword>visible</Keyword><Pass.word>p14</Pass.word><Pass:word>p15</Pass:word>"
        "<PrivateKey>p16</PrivateKey><PIN>p17</PIN><Token>p18</Token><Community>p19</Community>"
        "<Monkey>visible</Monkey></R>");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "OBJECT NAME: R. \nNAME: Password VALUE: ********\nNAME: KeyPassphrase VALUE: ********\n"
              "NAME: PreSharedKey VALUE: ********\nNAME: WEPKey1 VALUE: ********\n"
              "NAME: X_Secret VALUE: ********\nNAME: adminpassword VALUE: ********\n"
              "NAME: WEPKEY VALUE: ********\nNAME: AdminPasswd VALUE: ********\nNAME: SecretS VALUE: ********\n"
              "NAME: PSK VALUE: ********\nNAME: Pass_word VALUE: ********\nNAME: Pre-Shared-Key VALUE: ********\n"
              "NAME: wpa-psk VALUE: ********\nNAME: Pass VALUE: visible\nNAME: Keyword VALUE: visible\n"
              "NAME: Pass.word VALUE: ********\nNAME: Pass:word VALUE: ********\nNAME: PrivateKey VALUE: ********\n"
              "NAME: PIN VALUE: ********\nNAME: Token VALUE: ********\nNAME: Community VALUE: ********\n"
              "NAME: Monkey VALUE: visible\n");
    EXPECT_EQ(stored(),
              "R.: [R.]Password=p1,KeyPassphrase=p2,PreSharedKey=p3,WEPKey1=p4,X_Secret=p5,"
              "adminpassword=p6,WEPKEY=p7,AdminPasswd=p9,SecretS=p8,PSK=p10,Pass_word=p11,Pre-Shared-Key=p12,"
              "wpa-psk=p13,Pass=visible,Keyword=visible,Pass.word=p14,Pass:word=p15,PrivateKey=p16,PIN=p17,"
              "Token=p18,Community=p19,Monkey=visible\n");
    struct stat st;
    ASSERT_EQ(stat((output / "R.").c_str(), &st), 0);
    // The mask covers the permission bits of group and others; a single one of them set makes the
    // result nonzero.
    EXPECT_EQ(st.st_mode & 077, 0u) << "stored secrets readable by others";
}

TEST_F(xml2db, many_objects_none_dropped) {
    std::string xml = "<Dev>";
    for (int i = 1; i <= 1500; ++i) xml += "<Obj Instance='" + std::to_string(i) + "'><v>" + std::to_string(i) + "</v></Obj>";
    xml += "</Dev>";
    result r = run_document(xml);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // The 1500 Obj elements and the root, which becomes an object of its own.
    EXPECT_EQ(entries(output).size(), 1501u);
    EXPECT_NE(r.out.find("OBJECT NAME: Dev.Obj.1500 \nNAME: v VALUE: 1500\n"), std::string::npos);
    vask_objlist *last = vask_loadLocalDB((output / "Dev.Obj.1500").c_str());
    // The file is loaded through the library rather than compared as text, and the test has to
    // stop on null before the lookups below use the list.
    ASSERT_NE(last, nullptr);
    EXPECT_STREQ(vask_getParam(vask_findObj(last, "Dev.Obj.1500"), "v"), "1500");
    vask_delObj(last, 4, 3);
}

TEST_F(xml2db, long_names) {
    // "R." + 253 bytes is 255, the longest name; one byte more is refused, and
    // so is everything below it; the walk goes on with the siblings.
    const std::string fits(253, 'f'), too_long(254, 't');
    const std::string long_instance(252, '9');  // "R.P." + 252 is 256
    result r = run_document("<R><" + fits + "><a>1</a></" + fits + "><" + too_long + "><b>2</b><C><c>3</c></C></" +
                            too_long + "><P Instance='" + long_instance + "'><p>4</p></P><Q><q>5</q></Q></R>");
    EXPECT_EQ(r.status, 1);
    // The echo leaves out refused objects, so it shows how the walk goes on: Q, which comes after
    // both refused siblings, is still exported.
    EXPECT_EQ(r.out, "OBJECT NAME: R. \nOBJECT NAME: R." + fits + " \nNAME: a VALUE: 1\nOBJECT NAME: R.Q \nNAME: q VALUE: 5\n");
    // C is reported last because the walk finishes the children of R before it goes a level
    // deeper. These messages give the element's own name and not the full dotted one, which did
    // not fit. R., the 253-byte name and Q make 3 stored; the other three are refused.
    EXPECT_EQ(r.err, "xml2db: cannot store " + too_long + ": object name longer than 255 bytes\n"
                     "xml2db: cannot store P: object name longer than 255 bytes\n"
                     "xml2db: cannot store C: object name longer than 255 bytes\n"
                     "xml2db: 3 exported, 3 stored, 3 refused, 0 left out, 0 failed\n");
    // The names are listed in byte order, which puts the capital Q before the small f.
    EXPECT_EQ(entries(output), (std::vector<std::string>{"R.", "R.Q", "R." + fits}));
}

// An Instance becomes part of a file name, so a slash in it could lead out of the output
// directory. Two dots without a slash are harmless there: they only make the name R.W... and are
// accepted.
TEST_F(xml2db, names_that_leave_the_output_directory) {
    result r = run_document(
        "<R><X Instance='../../etc'><passwd>x</passwd><Y><y>1</y></Y></X><Z Instance='a/b'><z>2</z></Z>"
        "<W Instance='..'><w>3</w></W><K><k>4</k></K></R>");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "OBJECT NAME: R. \nOBJECT NAME: R.W... \nNAME: w VALUE: 3\nOBJECT NAME: R.K \nNAME: k VALUE: 4\n");
    EXPECT_EQ(r.err,
              "xml2db: cannot store R.X.../../etc: object name is not a plain file name\n"
              "xml2db: cannot store R.Z.a/b: object name is not a plain file name\n"
              "xml2db: cannot store R.X.../../etc.Y: object name is not a plain file name\n"
              "xml2db: 3 exported, 3 stored, 3 refused, 0 left out, 0 failed\n");
    // Together the three listings show that no file appeared in the output directory's parent or
    // in the directory above it; base holds nothing but the test's input, its captured streams and
    // root.
    EXPECT_EQ(entries(root), std::vector<std::string>{"output"});
    EXPECT_EQ(entries(output), (std::vector<std::string>{"R.", "R.K", "R.W..."}));
    EXPECT_EQ(entries(base), (std::vector<std::string>{"in.xml", "root", "stderr", "stdout"}));
}

TEST_F(xml2db, duplicate_names_keep_the_first) {
    // In the third row the element named B.C and the C inside B both become R.A.B.C. The walk
    // meets B.C one level earlier, so its value 1 is kept and the deeper object is refused: four
    // objects stored, one refused.
    struct {
        const char *xml, *err, *files, *note;
    } rows[] = {
        {"<R><A><v>1</v></A><A><v>2</v></A></R>",
         "xml2db: cannot store R.A: duplicate object name\n"
         "xml2db: 2 exported, 2 stored, 1 refused, 0 left out, 0 failed\n",
         "R.: [R.]\nR.A: [R.A]v=1\n", "two siblings without Instance"},
        {"<R><A Instance='3'><v>1</v></A><A Instance='3'><v>2</v></A></R>",
         "xml2db: cannot store R.A.3: duplicate object name\n"
         "xml2db: 2 exported, 2 stored, 1 refused, 0 left out, 0 failed\n",
         "R.: [R.]\nR.A.3: [R.A.3]v=1\n",
         "two siblings with the same Instance"},
        {"<R><A><B.C><v>1</v></B.C><B><C><v>2</v></C></B></A></R>",
         "xml2db: cannot store R.A.B.C: duplicate object name\n"
         "xml2db: 4 exported, 4 stored, 1 refused, 0 left out, 0 failed\n",
         "R.: [R.]\nR.A: [R.A]\nR.A.B: [R.A.B]\nR.A.B.C: [R.A.B.C]v=1\n",
         "the same dotted name from different parents"},
    };
    for (const auto &row : rows) {
        fs::remove_all(output);
        fs::create_directory(output);
        result r = run_document(row.xml);
        // A refused object is enough for status 1, even though the other objects were stored.
        EXPECT_EQ(r.status, 1) << row.note;
        EXPECT_EQ(r.err, row.err) << row.note;
        EXPECT_EQ(stored(), row.files) << row.note;
    }
}

// After a parse error the complete objects are stored; an object still open
// when the parse stopped is left out when its parameters ran to the end of
// what was read (its last one may be cut), and stored when they ended before
// a child object (all of them were closed).
TEST_F(xml2db, parse_error_leaves_out_open_objects) {
    // The rows differ in where the input stops. In the first, y is the last thing read inside B,
    // so B is left out. In the second, the child C follows y, which proves that B's parameters
    // were complete, and B is stored although it was not closed either.
    struct {
        const char *xml, *out, *err, *files, *note;
    } rows[] = {
        {"<R><A><x>1</x></A>\n<B><y>2</y>\n", "OBJECT NAME: R. \nOBJECT NAME: R.A \nNAME: x VALUE: 1\n",
         "xml2db: left out R.B: the parse stopped inside it, so its parameters may be cut short\n"
         "[error near line 2]: unclosed tag <B>\n"
         "xml2db: 2 exported, 2 stored, 0 refused, 1 left out, 0 failed\n",
         "R.: [R.]\nR.A: [R.A]x=1\n", "open object whose leaves run to the end"},
        {"<R><A><x>1</x></A><B><y>2</y><C><z>3</z></C>",
         "OBJECT NAME: R. \nOBJECT NAME: R.A \nNAME: x VALUE: 1\nOBJECT NAME: R.B \nNAME: y VALUE: 2\n"
         "OBJECT NAME: R.B.C \nNAME: z VALUE: 3\n",
         "[error near line 1]: unclosed tag <B>\nxml2db: 4 exported, 4 stored, 0 refused, 0 left out, 0 failed\n",
         "R.: [R.]\nR.A: [R.A]x=1\nR.B: [R.B]y=2\nR.B.C: [R.B.C]z=3\n",
         "open objects whose leaves end before a child object"},
        {"<R><a>1</a><b>2", "",
         "xml2db: left out R.: the parse stopped inside it, so its parameters may be cut short\n"
         "[error near line 1]: unclosed tag <b>\nxml2db: 0 exported, 0 stored, 0 refused, 1 left out, 0 failed\n",
         "", "the root cut inside a leaf"},
        {"<R><A><x>1</x></A><B><y>2</y></C></B></R>", "OBJECT NAME: R. \nOBJECT NAME: R.A \nNAME: x VALUE: 1\n",
         "xml2db: left out R.B: the parse stopped inside it, so its parameters may be cut short\n"
         "[error near line 1]: unexpected closing tag </C>\n"
         "xml2db: 2 exported, 2 stored, 0 refused, 1 left out, 0 failed\n",
         "R.: [R.]\nR.A: [R.A]x=1\n", "an error before the end of the input"},
        {"<R><A><x>1</x></A></R><S>", "OBJECT NAME: R. \nOBJECT NAME: R.A \nNAME: x VALUE: 1\n",
         "[error near line 1]: markup outside of root element\n"
         "xml2db: 2 exported, 2 stored, 0 refused, 0 left out, 0 failed\n",
         "R.: [R.]\nR.A: [R.A]x=1\n", "the root closed: nothing open"},
        {"<R><A Instance=\"1\"><x>1</x></A><A Instance=\"2\"", "OBJECT NAME: R. \nOBJECT NAME: R.A.1 \nNAME: x VALUE: 1\n",
         "[error near line 1]: missing \"\nxml2db: 2 exported, 2 stored, 0 refused, 0 left out, 0 failed\n",
         "R.: [R.]\nR.A.1: [R.A.1]x=1\n", "cut inside a start tag: that element never opened"},
    };
    for (const auto &row : rows) {
        fs::remove_all(output);
        fs::create_directory(output);
        result r = run_document(row.xml);
        // Status 1 holds for all rows, including those in which nothing was left out: the parse
        // error alone decides it.
        EXPECT_EQ(r.status, 1) << row.note;
        EXPECT_EQ(r.out, row.out) << row.note;
        EXPECT_EQ(r.err, row.err) << row.note;
        EXPECT_EQ(stored(), row.files) << row.note;
    }
}

// A model that is not well-formed: a plain run stores what it always did
// and says so once; --check says the same; --strict makes the fault a parse
// error, the objects complete before it stored.
TEST_F(xml2db, models_that_are_not_well_formed) {
    const std::string model = "<Device>\n  <WiFi>\n    <Radio Instance=2>\n      <Channel>6</Channel>\n"
                              "    </Radio>\n  </WiFi>\n</Device>\n";
    write_file(base / "in.xml", model);
    const std::string in = (base / "in.xml").string();
    // Read leniently, the 2 is an attribute of its own, which no object takes.
    const std::string left_out = "xml2db: warning: Device.WiFi.Radio., line 3: attribute 2 of object Radio is stored "
                                 "nowhere\n";
    const std::string warning = left_out + "xml2db: warning: " + in +
                                ", line 3, column 21: attribute value without quotes; the model was read leniently\n";
    const std::string echo = "OBJECT NAME: Device. \nOBJECT NAME: Device.WiFi \nOBJECT NAME: Device.WiFi.Radio. \n"
                             "NAME: Channel VALUE: 6\n";

    if (!carries(EZXML_FEATURE_CHECKS)) {
        // A library without the checks: read as always, without a word;
        // --strict is refused rather than run leniently.
        result plain = run({in});
        EXPECT_EQ(plain.status, 0);
        EXPECT_EQ(plain.out, echo);
        EXPECT_EQ(plain.err, left_out);
        result strict = run({"--strict", in});
        EXPECT_EQ(strict.status, 2);
        EXPECT_EQ(strict.out, "");
        EXPECT_EQ(strict.err, "xml2db: --strict: this build of the XML library carries no well-formedness checks\n");
        return;
    }
    result plain = run({in});
    EXPECT_EQ(plain.status, 0);
    EXPECT_EQ(plain.out, echo);
    EXPECT_EQ(plain.err, warning);
    EXPECT_EQ(stored(), "Device.: [Device.]\nDevice.WiFi: [Device.WiFi]\nDevice.WiFi.Radio.: [Device.WiFi.Radio.]Channel=6\n");

    fs::remove_all(output);
    fs::create_directory(output);
    result check = run({"--check", in});
    EXPECT_EQ(check.status, 0);
    EXPECT_EQ(check.out, echo);
    EXPECT_EQ(check.err, warning);
    EXPECT_EQ(stored(), "");

    result piped = run({"-"}, {}, &model);
    EXPECT_EQ(piped.err, left_out + "xml2db: warning: standard input, line 3, column 21: attribute value without "
                                    "quotes; the model was read leniently\n");

    // Strict: the objects complete before the fault are stored.
    fs::remove_all(output);
    fs::create_directory(output);
    const std::string later = "<R><A><x>1</x></A>\n<B a='1' a='2'><y>2</y></B></R>\n";
    write_file(base / "later.xml", later);
    result strict = run({"--strict", (base / "later.xml").string()});
    EXPECT_EQ(strict.status, 1);
    EXPECT_EQ(strict.out, "OBJECT NAME: R. \nOBJECT NAME: R.A \nNAME: x VALUE: 1\n");
    EXPECT_EQ(strict.err,
              "[error near line 2]: duplicate attribute a\n"
              "xml2db: 2 exported, 2 stored, 0 refused, 0 left out, 0 failed\n");
    EXPECT_EQ(stored(), "R.: [R.]\nR.A: [R.A]x=1\n");
    result strict_plain = run({"-s", in});
    EXPECT_EQ(strict_plain.status, 1);
    EXPECT_EQ(strict_plain.err.find("warning"), std::string::npos);
    EXPECT_NE(strict_plain.err.find("[error near line 3]: attribute value without quotes\n"), std::string::npos);

    // A well-formed model: not a word.
    result good = run_document("<R><x>1</x></R>");
    EXPECT_EQ(good.status, 0);
    EXPECT_EQ(good.err, "");
    result good_strict = run({"--strict", (base / "in.xml").string() + ".missing"});
    EXPECT_EQ(good_strict.status, 1) << "an unreadable model, strict or not";
}

// A model declared ISO-8859-1 or windows-1252 is stored as UTF-8.
TEST_F(xml2db, latin1_model_stored_as_utf8) {
    result r = run_document("<?xml version='1.0' encoding='ISO-8859-1'?>\n<Device><City>Z\xFCrich</City></Device>\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    if (!carries(EZXML_FEATURE_CHECKS)) {
        // A library without the recoding: the bytes as they stand.
        EXPECT_EQ(stored(), "Device.: [Device.]City=Z\xFCrich\n");
        return;
    }
    EXPECT_EQ(stored(), "Device.: [Device.]City=Z\xC3\xBCrich\n");
    fs::remove_all(output);
    fs::create_directory(output);
    result w = run_document("<?xml version='1.0' encoding='windows-1252'?><D><p>\x80 5</p></D>");
    EXPECT_EQ(stored(), "D.: [D.]p=\xE2\x82\xAC 5\n");
}

TEST_F(xml2db, unreadable_inputs) {
    result r = run({(base / "missing.xml").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "xml2db: cannot read " + (base / "missing.xml").string() + ": No such file or directory\n");

    // A directory is given where a file is expected; the message has to carry the system's reason
    // in the same form as for a missing file.
    r = run({base.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "xml2db: cannot read " + base.string() + ": Is a directory\n");

    // An empty file can be read, so this is a parse error with a summary of zeros and not a
    // "cannot read" message.
    r = run_document("");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "[error near line 1]: root tag missing\n"
                     "xml2db: 0 exported, 0 stored, 0 refused, 0 left out, 0 failed\n");
    EXPECT_TRUE(entries(output).empty());
}

TEST_F(xml2db, usage_line_and_extra_arguments) {
    result r = run({});
    const std::string usage = std::string("usage: ") + XML2DB_PATH + " < XML file path > \n";
    EXPECT_EQ(r.err, usage);
    EXPECT_EQ(r.out, "");
    // The expected status is the length of the usage line, of which a process can return the low 8
    // bits alone. A line of 300 bytes gives 44; one of exactly 256 would give 0 and look like
    // success, so 1 takes its place.
    EXPECT_EQ(r.status, usage.size() % 256 == 0 ? 1 : static_cast<int>(usage.size() % 256));
    EXPECT_TRUE(entries(output).empty());

    write_file(base / "in.xml", "<R><a>1</a></R>");
    // Arguments after the path are neither opened nor complained about; the result is that of the
    // first path.
    r = run({(base / "in.xml").string(), "ignored", "also ignored"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(stored(), "R.: [R.]a=1\n");
}

TEST_F(xml2db, input_through_a_pipe) {
    const std::string xml = "<R><A Instance='1'><x>1</x></A></R>";
    // Here the pipe is reached by a path and not by the "-" argument, so the converter opens
    // something that has no size to go by.
    result r = run({"/dev/stdin"}, {}, &xml);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "OBJECT NAME: R. \nOBJECT NAME: R.A.1 \nNAME: x VALUE: 1\n");
    EXPECT_EQ(stored(), "R.: [R.]\nR.A.1: [R.A.1]x=1\n");
}

TEST_F(xml2db, failed_creation_logged_and_reported) {
    const std::string capture = (base / "log").string();
    // The failure count is aimed at the second object created, which is R.A, and the capture
    // variable sends the log to files that the test can read.
    result r = run_document("<R><A><x>1</x></A><B><y>2</y></B></R>",
                            {"VASK_FAIL_CALLOC=2", "XML2DB_LOG_CAPTURE=" + capture});
    EXPECT_EQ(r.status, 1);
    // The object is still echoed; its children are still exported.
    EXPECT_EQ(r.out, "OBJECT NAME: R. \nOBJECT NAME: R.A \nNAME: x VALUE: 1\nOBJECT NAME: R.B \nNAME: y VALUE: 2\n");
    EXPECT_EQ(r.err, "xml2db: cannot store R.A at " + output.string() + "/R.A: Cannot allocate memory\n"
                     "xml2db: 3 exported, 2 stored, 0 refused, 0 left out, 1 failed\n");
    EXPECT_EQ(stored(), "R.: [R.]\nR.B: [R.B]y=2\n");
    // Initial log controls: one system-log entry at LOG_CRIT (2), no console line.
    EXPECT_EQ(read_file(capture + ".syslog"), "<2>korrin{VASK_CREATE_OBJ, 102}: malloc failed\n");
    // The capture file for the console would exist if a console line had been written; its absence
    // shows that the initial settings reach the system log alone.
    EXPECT_FALSE(fs::exists(capture + ".console"));
}

TEST_F(xml2db, failed_store_keeps_previous_file) {
    // An older version of the object, in the library's own file format, so that stored() can read
    // it back if it survives.
    write_file(output / "R.A", "VASKDB 1\n[R.A]\nx=old\n");
    result r = run_document("<R><A><x>new</x></A><B><y>2</y></B></R>", {"VASK_FAIL_STORE=2"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "OBJECT NAME: R. \nOBJECT NAME: R.A \nNAME: x VALUE: new\nOBJECT NAME: R.B \nNAME: y VALUE: 2\n");
    EXPECT_EQ(r.err, "xml2db: cannot store R.A at " + output.string() + "/R.A: Input/output error\n"
                     "xml2db: 3 exported, 2 stored, 0 refused, 0 left out, 1 failed\n");
    // R.A still holds x=old: the failed store neither replaced nor damaged the file. The stores
    // before and after it went through as usual.
    EXPECT_EQ(stored(), "R.: [R.]\nR.A: [R.A]x=old\nR.B: [R.B]y=2\n");
}

// Store failures name the object, its path and the reason; failures in a
// row that the directory causes are said once, with the directory, and end
// the storing after the third.
TEST_F(xml2db, store_failures_reported) {
    // Shared by the rows to build n numbered objects, so that the counts in the expected summaries
    // follow from n.
    auto children = [](int n) {
        std::string xml;
        for (int i = 1; i <= n; ++i) xml += "<O Instance='" + std::to_string(i) + "'><v>1</v></O>";
        return xml;
    };
    auto objects = [&](int n) { return "<R>" + children(n) + "</R>"; };
    const std::string at_dir = " at " + output.string() + "/";
    // The counts include the root. Fifty children make 51 objects: 3 fail alike and 48 are not
    // tried. The row with three levels has R, A, B, C and 7 + 7 + 6 children, 24 in all, which
    // leaves 21. With two objects the limit of three is not reached, so both failures are named
    // singly.
    struct {
        std::string xml;
        bool remove_output;
        std::vector<std::string> env;
        std::string err;
        // How many objects the echo must show: an object whose store failed is still echoed, one
        // that was not tried is not.
        size_t echoed;
        const char *note;
    } rows[] = {
        {"<R><a>1</a></R>", true, {},
         "xml2db: cannot store R." + at_dir + "R.: No such file or directory\n"
         "xml2db: 1 exported, 0 stored, 0 refused, 0 left out, 1 failed\n",
         1, "one object, no directory"},
        {objects(1), true, {},
         "xml2db: cannot store R." + at_dir + "R.: No such file or directory\n"
         "xml2db: cannot store R.O.1" + at_dir + "R.O.1: No such file or directory\n"
         "xml2db: 2 exported, 0 stored, 0 refused, 0 left out, 2 failed\n",
         2, "two objects, no directory: both named"},
        {objects(50), true, {},
         "xml2db: cannot store in " + output.string() +
             ": No such file or directory; stopped after 3 objects failed alike\n"
             "xml2db: 3 exported, 0 stored, 0 refused, 0 left out, 3 failed, 48 not tried\n",
         3, "fifty objects, no directory: said once, the other 48 never tried"},
        {"<R><A>" + children(7) + "</A><B>" + children(7) + "</B><C>" + children(6) + "</C></R>", true, {},
         "xml2db: cannot store in " + output.string() +
             ": No such file or directory; stopped after 3 objects failed alike\n"
             "xml2db: 3 exported, 0 stored, 0 refused, 0 left out, 3 failed, 21 not tried\n",
         3, "24 objects over three levels: the third fails, C and its children are never tried"},
        {objects(3), true, {"VASK_DB_ROOT=" + root.string() + "//"},
         "xml2db: cannot store in " + output.string() +
             ": No such file or directory; stopped after 3 objects failed alike\n"
             "xml2db: 3 exported, 0 stored, 0 refused, 0 left out, 3 failed, 1 not tried\n",
         3, "a root given with slashes at its end"},
        {objects(5), false, {"VASK_FAIL_STORE=2"},
         "xml2db: cannot store R.O.1" + at_dir + "R.O.1: Input/output error\n"
         "xml2db: 6 exported, 5 stored, 0 refused, 0 left out, 1 failed\n",
         6, "one failure among stores that work"},
    };
    for (const auto &row : rows) {
        fs::remove_all(output);
        if (!row.remove_output) fs::create_directory(output);
        result r = run_document(row.xml, row.env);
        EXPECT_EQ(r.status, 1) << row.note;
        EXPECT_EQ(r.err, row.err) << row.note;
        size_t echoed = 0;
        // Stepping one byte past each match keeps find from returning the same place again.
        for (size_t at = 0; (at = r.out.find("OBJECT NAME: ", at)) != std::string::npos; ++at) ++echoed;
        EXPECT_EQ(echoed, row.echoed) << row.note;
        if (row.remove_output) {
            // The converter must not create the missing directory; root has to be as empty after
            // the run as before it.
            EXPECT_EQ(entries(root), std::vector<std::string>{}) << row.note;
        }
    }
}

// The example data model, echoed as its golden copy says; every object
// stored and readable, the passphrases stored in the clear.
TEST_F(xml2db, example_device_model) {
    result r = run({EXAMPLES_DIR "/device.xml"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // The golden copy is compared byte for byte, so a change to the example model or to the echo
    // format needs a new copy.
    EXPECT_EQ(r.out, read_file(TEST_DATA_DIR "/converter/device.out"));
    std::vector<std::string> echoed;
    for (size_t at = 0; (at = r.out.find("OBJECT NAME: ", at)) != std::string::npos;) {
        size_t end = r.out.find(" \n", at);
        // The text "OBJECT NAME: " is 13 bytes long, and the name runs from there to the blank
        // before the line feed.
        echoed.push_back(r.out.substr(at + 13, end - at - 13));
        at = end;
    }
    // The echo follows the walk level by level, while the directory listing is sorted; after
    // sorting, the two must agree name for name.
    std::sort(echoed.begin(), echoed.end());
    EXPECT_EQ(entries(output), echoed);
    const std::string files = stored();
    // stored() writes this word for a file that does not load, so one search covers the whole
    // directory.
    EXPECT_EQ(files.find("unreadable"), std::string::npos) << files;
    EXPECT_NE(files.find("Device.WiFi.AccessPoint.1.Security: [Device.WiFi.AccessPoint.1.Security]"
                         "ModeEnabled=WPA2-Personal,KeyPassphrase=correct horse battery staple\n"),
              std::string::npos)
        << files;
    EXPECT_NE(files.find("Device.DHCPv4.Server.Pool.1: "), std::string::npos) << files;
    EXPECT_NE(files.find("Manufacturer=Northwind Networks & Co.,"), std::string::npos) << files;
}

// The command line: options, their exit statuses and where their text goes.
TEST_F(xml2db, command_line_options) {
    write_file(base / "in.xml", "<R><a>1</a></R>");
    write_file(base / "-dash.xml", "<D><d>2</d></D>");
    const std::string in = (base / "in.xml").string();
    const std::string usage = std::string("usage: ") + XML2DB_PATH + " [-n] [-q] [-s] [--] FILE\n       " + XML2DB_PATH +
                              " -h | -V\n";
    struct {
        std::vector<std::string> args;
        int status;
        std::string out_start, err;  // err: "usage" for a getopt message then the usage line
        const char *files, *note;
    } rows[] = {
        {{"-h"}, 0, usage, "", "", "-h"},
        {{"--help", in}, 0, usage, "", "", "--help wins over a path"},
        {{"-V"}, 0, "xml2db " XML2DB_VERSION "\n", "", "", "-V"},
        {{"--version"}, 0, "xml2db " XML2DB_VERSION "\n", "", "", "--version"},
        {{"-x", in}, 2, "", "usage", "", "unknown short option"},
        {{"--bogus", in}, 2, "", "usage", "", "unknown long option"},
        {{in, "--bogus"}, 2, "", "usage", "", "an option after the path is still read"},
        {{"-n"}, 2, "", usage, "", "an option without a path"},
        {{"--"}, 2, "", usage, "", "-- without a path"},
        {{"--", "-dash.xml"}, 0, "OBJECT NAME: D. \n", "", "D.: [D.]d=2\n", "-- then a path that begins with -"},
        {{in, "ignored", "-"}, 0, "OBJECT NAME: R. \n", "", "R.: [R.]a=1\n", "further arguments ignored"},
    };
    for (const auto &row : rows) {
        fs::remove_all(output);
        fs::create_directory(output);
        result r = run(row.args, {}, nullptr, XML2DB_PATH, base);
        EXPECT_EQ(r.status, row.status) << row.note;
        EXPECT_EQ(r.out.substr(0, row.out_start.size()), row.out_start) << row.note;
        if (row.out_start.empty()) {
            EXPECT_EQ(r.out, "") << row.note;
        }
        if (row.err == "usage") {
            EXPECT_NE(r.err.find("option"), std::string::npos) << row.note << ": " << r.err;
            EXPECT_EQ(r.err.substr(r.err.size() - std::min(r.err.size(), usage.size())), usage) << row.note;
        } else {
            EXPECT_EQ(r.err, row.err) << row.note;
        }
        EXPECT_EQ(stored(), row.files) << row.note;
    }
    result help = run({"--help"});
    for (const char *word : {"--check", "--quiet", "--strict", "--help", "--version", "XML2DB_LOG", "XML2DB_MAX_INPUT",
                             "XML2DB_MAX_MEMORY", "VASK_DB_ROOT",
                             "VASK_DB_SYNC", "Exit status"})
        EXPECT_NE(help.out.find(word), std::string::npos) << word;
}

// The text of roff source lines as a man page shows them, near enough to
// compare words: font requests become their arguments (joined by a blank,
// or run together for the alternating ones such as .BR), "\-" becomes "-",
// and the lines of one paragraph are joined by a blank.
std::string roff_text(const std::vector<std::string> &lines) {
    std::string text;
    for (const std::string &line : lines) {
        std::string piece = line;
        // Reading index 0 is valid for an empty line too: it gives the terminator, which is not a
        // dot, so the line is taken as plain text.
        if (line[0] == '.') {
            // The request name lies between the dot and the first blank; a request without a blank
            // is the whole rest of the line.
            std::string request = line.substr(1, line.find(' ') == std::string::npos ? std::string::npos
                                                                                      : line.find(' ') - 1);
            std::vector<std::string> args;
            std::string arg;
            // Notes that an argument has begun. It lets a pair of quotes with nothing between them
            // count as an argument, and it keeps several blanks in a row from producing empty
            // ones.
            bool quoted = false, any = false;
            // Starts at the blank after the request: in ".BR a b" the name has 2 letters and index
            // 3 is that blank. Nothing has begun yet at that point, so the blank adds no argument.
            for (size_t i = request.size() + 1; i < line.size(); ++i) {
                char c = line[i];
                if (c == '"') {
                    quoted = !quoted;
                    any = true;
                } else if (c == ' ' && !quoted) {
                    if (any) args.push_back(arg);
                    arg.clear();
                    any = false;
                } else {
                    arg += c;
                    any = true;
                }
            }
            if (any) args.push_back(arg);
            const bool alternating = request.size() == 2 && std::string("BIR").find(request[0]) != std::string::npos &&
                                     std::string("BIR").find(request[1]) != std::string::npos;
            piece.clear();
            for (size_t i = 0; i < args.size(); ++i) piece += (i > 0 && !alternating ? " " : "") + args[i];
        }
        if (!text.empty() && !piece.empty()) text += ' ';
        text += piece;
    }
    // Each pass shortens the text by one character, so the loop ends. It runs on the joined text
    // and covers plain lines and request arguments alike.
    for (size_t at; (at = text.find("\\-")) != std::string::npos;) text.replace(at, 2, "-");
    return text;
}

// One section of a man page: its paragraphs' texts split at .br, .PP and
// .TP, a .TP item giving its tag alone; with tags_only, only the tags.
std::vector<std::string> man_section(const std::string &page, const std::string &name, bool tags_only = false) {
    std::vector<std::string> items, lines;
    std::istringstream in(page);
    // The state of the scan: inside the wanted section, the next line is a tag, and the lines
    // being read belong to a tag's description, which is left out of the result.
    bool inside = false, tag_next = false, in_tag_body = false;
    // Turns the collected lines into one item. With no lines it adds nothing, so two separators in
    // a row do not leave an empty item.
    auto flush = [&] {
        if (!lines.empty()) items.push_back(roff_text(lines));
        lines.clear();
    };
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(".SH", 0) == 0) {
            // The heading after the wanted one ends the section.
            if (inside) break;
            // A heading of several words is written in quotes in the page, a single word may be
            // without them; both spellings are accepted.
            inside = line == ".SH " + name || line == ".SH \"" + name + "\"";
            continue;
        }
        if (!inside) continue;
        if (line == ".br" || line == ".PP" || line == ".TP") {
            flush();
            tag_next = line == ".TP";
            // A separator ends the description of the previous tag, so a paragraph after .PP
            // counts as text of the section again.
            in_tag_body = false;
        } else if (tag_next) {
            lines.push_back(line);
            // The tag is complete after one line and becomes an item at once; what follows is its
            // description.
            flush();
            tag_next = false;
            in_tag_body = true;
        } else if (!in_tag_body && !tags_only) {
            lines.push_back(line);
        }
    }
    // The last paragraph has no separator after it, so it is still waiting here, whether the loop
    // ended at the next heading or at the end of the page.
    flush();
    return items;
}

// The lines of --help's block that begins with heading, up to a blank line.
std::vector<std::string> help_block(const std::string &help, const std::string &heading) {
    std::vector<std::string> lines;
    // The line feed in front ties the heading to the start of a line, so the same word inside a
    // sentence is not taken for it.
    size_t at = help.find("\n" + heading);
    if (at == std::string::npos) return lines;
    // Goes on from the line after the heading: the first find looks for the end of the heading's
    // own line, whatever else stands on it.
    std::istringstream in(help.substr(help.find('\n', at + 1) + 1));
    for (std::string line; std::getline(in, line) && !line.empty();) lines.push_back(line);
    return lines;
}

// --help is the one statement of the command line: the README shows it
// word for word, and the man page has the same synopsis, options,
// environment variables and exit statuses.
TEST_F(xml2db, help_man_page_and_readme_agree) {
    result r = run({"--help"});
    ASSERT_EQ(r.status, 0);
    std::string help = r.out;
    for (size_t at; (at = help.find(XML2DB_PATH)) != std::string::npos;) help.replace(at, std::strlen(XML2DB_PATH), "xml2db");

    const std::string readme = read_file(SOURCE_DIR "/README.md");
    EXPECT_NE(readme.find("```\n" + help + "```\n"), std::string::npos)
        << "README.md does not show xml2db --help as it is:\n" << help;

    const std::string page = read_file(SOURCE_DIR "/man/xml2db.1");
    // The synopsis: the usage lines without "usage:" and the indent.
    std::vector<std::string> synopsis;
    std::istringstream lines(help);
    for (std::string line; std::getline(lines, line) && line.find("xml2db") != std::string::npos;)
        synopsis.push_back(line.substr(line.find("xml2db")));
    EXPECT_EQ(man_section(page, "SYNOPSIS"), synopsis);

    // Each entry of a block: its first column (up to two blanks).
    auto tags = [&](const std::string &heading, bool (*starts_entry)(const std::string &)) {
        std::vector<std::string> found;
        for (const std::string &line : help_block(help, heading))
            if (starts_entry(line)) found.push_back(line.substr(2, line.find("  ", 2) - 2));
        std::sort(found.begin(), found.end());
        return found;
    };
    auto sorted = [](std::vector<std::string> v) {
        std::sort(v.begin(), v.end());
        return v;
    };
    const std::vector<std::string> options =
        tags("Options:", [](const std::string &l) { return l.size() > 3 && l[2] == '-'; });
    const std::vector<std::string> variables =
        tags("Environment", [](const std::string &l) { return l.size() > 3 && l[2] >= 'A' && l[2] <= 'Z'; });
    const std::vector<std::string> statuses =
        tags("Exit status:", [](const std::string &l) { return l.size() > 3 && l[2] >= '0' && l[2] <= '9'; });
    EXPECT_EQ(options, (std::vector<std::string>{"--", "-V, --version", "-h, --help", "-n, --check", "-q, --quiet",
                                                 "-s, --strict"}));
    EXPECT_EQ(variables, (std::vector<std::string>{"VASK_DB_ROOT", "VASK_DB_SYNC", "XML2DB_LOG", "XML2DB_MAX_INPUT",
                                                   "XML2DB_MAX_MEMORY"}));
    EXPECT_EQ(statuses, (std::vector<std::string>{"0", "1", "2"}));
    EXPECT_EQ(sorted(man_section(page, "OPTIONS", true)), options);
    EXPECT_EQ(sorted(man_section(page, "ENVIRONMENT", true)), variables);
    EXPECT_EQ(sorted(man_section(page, "EXIT STATUS", true)), statuses);
    const std::vector<std::string> exit_text = man_section(page, "EXIT STATUS");
    EXPECT_TRUE(std::any_of(exit_text.begin(), exit_text.end(),
                            [](const std::string &t) { return t.find("without any argument") != std::string::npos; }))
        << "the man page does not give the status without any argument";
}

// The version the build carries is the one the change log, the Debian
// change log and the man pages are headed with.
TEST_F(xml2db, changelogs_carry_the_version) {
    result r = run({"--version"});
    ASSERT_EQ(r.status, 0);
    ASSERT_EQ(r.out.rfind("xml2db ", 0), 0u) << r.out;
    // Cuts "xml2db " with its 7 bytes off the front and the line feed off the end, hence 8 in the
    // length: "xml2db 0.1.0" and its line feed are 13 bytes and leave the 5 of "0.1.0".
    const std::string version = r.out.substr(7, r.out.size() - 8);
    EXPECT_EQ(version, XML2DB_VERSION);

    // The first version heading: "## 0.1.0", perhaps followed by a date in
    // parentheses or "(unreleased)".
    const std::string changelog = read_file(SOURCE_DIR "/CHANGELOG.md");
    // The blank after the two signs keeps deeper headings out. The match is 5 bytes from line feed
    // to blank, of which the title's start skips the first 4; that is not a description to rely
    // on.
    size_t heading = changelog.find("\n## ");
    ASSERT_NE(heading, std::string::npos);
    std::string title = changelog.substr(heading + 4, changelog.find('\n', heading + 1) - heading - 4);
    EXPECT_EQ(title.substr(0, title.find(' ')), version) << "CHANGELOG.md's first heading: " << title;

    const std::string debian = read_file(SOURCE_DIR "/debian/changelog");
    // The changelog must begin with the entry for this version, so an older entry further down
    // does not satisfy the test.
    EXPECT_EQ(debian.rfind("ezxml (" + version + ") ", 0), 0u) << debian.substr(0, debian.find('\n'));
    for (const char *page : {"/man/xml2db.1", "/man/ezxml.3"}) {
        const std::string text = read_file(std::string(SOURCE_DIR) + page);
        // The version is looked for in the page's first line alone, in quotes and with the package
        // name, and not in the text below it.
        EXPECT_NE(text.substr(0, text.find('\n')).find("\"ezxml " + version + "\""), std::string::npos) << page;
    }
}

// A variable set but empty counts as unset.
TEST_F(xml2db, empty_settings_count_as_unset) {
    const std::string capture = (base / "log").string();
    write_file(base / "in.xml", "<R><a>1</a></R>");
    const std::string in = (base / "in.xml").string();
    // XML2DB_LOG: the initial controls, as unset (one system-log entry).
    result r = run({in}, {"XML2DB_LOG=", "VASK_FAIL_CALLOC=1", "XML2DB_LOG_CAPTURE=" + capture});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(read_file(capture + ".syslog"), "<2>korrin{VASK_CREATE_OBJ, 102}: malloc failed\n");
    EXPECT_FALSE(fs::exists(capture + ".console"));
    // XML2DB_MAX_INPUT: the default bound.
    r = run({in}, {"XML2DB_MAX_INPUT="});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(stored(), "R.: [R.]a=1\n");
    // VASK_DB_ROOT: the files go to /output itself. Only where /output is
    // missing, so the run cannot touch a real database.
    if (fs::exists("/output")) GTEST_SKIP() << "/output exists";
    r = run({in}, {"VASK_DB_ROOT="});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "xml2db: cannot store R. at /output/R.: No such file or directory\n"
                     "xml2db: 1 exported, 0 stored, 0 refused, 0 left out, 1 failed\n");
    EXPECT_FALSE(fs::exists("/output"));
}

TEST_F(xml2db, model_from_standard_input) {
    const std::string xml = "<R><A Instance='1'><x>1</x></A></R>";
    result r = run({"-"}, {}, &xml);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "OBJECT NAME: R. \nOBJECT NAME: R.A.1 \nNAME: x VALUE: 1\n");
    EXPECT_EQ(stored(), "R.: [R.]\nR.A.1: [R.A.1]x=1\n");

    // Standard input redirected from a file is a regular file: the bound is
    // checked by its size.
    write_file(base / "in.xml", "<S><b>2</b></S>");
    fs::remove_all(output);
    fs::create_directory(output);
    // Standard input is opened from the file by the spawn action, so the converter sees a regular
    // file although it was told to read "-".
    r = run({"-"}, {}, nullptr, XML2DB_PATH, {}, base / "in.xml");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(stored(), "S.: [S.]b=2\n");
    r = run({"-"}, {"XML2DB_MAX_INPUT=10"}, nullptr, XML2DB_PATH, {}, base / "in.xml");
    EXPECT_EQ(r.status, 1);
    // The document is 15 bytes long and the limit 10. The size is known from the file, so the
    // message gives it exactly, whereas a pipe can only be said to hold more than the limit.
    EXPECT_EQ(r.err, refusal("standard input", 10, 15, false));

    // An empty string and no string differ for run: this one makes a pipe that is closed without a
    // byte, so the converter meets the end of its input at once.
    const std::string empty;
    r = run({"-"}, {}, &empty);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "[error near line 1]: root tag missing\n"
                     "xml2db: 0 exported, 0 stored, 0 refused, 0 left out, 0 failed\n");
}

// A check echoes, refuses and exits as a real run of the same file does, but
// stores nothing; it warns of leaves that no object takes.
TEST_F(xml2db, check_only) {
    struct {
        const char *xml, *warnings, *note;
    } rows[] = {
        {"<R><A><x>1</x></A><B><y>2</y></B></R>", "", "clean model"},
        {"<Device><WiFi><Radio Instance='1'><e>1</e></Radio><RadioNumberOfEntries>1</RadioNumberOfEntries>"
         "<Radio Instance='2'><e>0</e></Radio><Note/></WiFi></Device>",
         "xml2db: warning: Device.WiFi, line 1: leaf RadioNumberOfEntries comes after the child object Radio and "
         "no object takes it\n"
         "xml2db: warning: Device.WiFi, line 1: leaf Note comes after the child object Radio and no object takes "
         "it\n",
         "leaves after the first child object"},
        {"<R><A Instance='a/b'><x>1</x></A><B><y>2</y></B></R>", "", "a refused name"},
        {"<R><A><x>1</x></A><B><y>2</y>", "", "a parse error and a left-out object"},
        {"<R><A><v>1</v></A><A><v>2</v></A></R>", "", "a duplicate name"},
        {"<R><A><x>1\x1b[2J</x></A></R>", "", "a value with an escape sequence"},
    };
    for (const auto &row : rows) {
        fs::remove_all(output);
        fs::create_directory(output);
        write_file(base / "in.xml", row.xml);
        result checked = run({"-n", (base / "in.xml").string()});
        EXPECT_TRUE(entries(output).empty()) << row.note;
        result checked_long = run({"--check", (base / "in.xml").string()});
        EXPECT_EQ(checked_long.out, checked.out) << row.note;
        result real = run({(base / "in.xml").string()});
        EXPECT_EQ(checked.status, real.status) << row.note;
        EXPECT_EQ(checked.out, real.out) << row.note;
        // The warnings come in every run; the check's standard error is
        // what the real run says, with nothing stored.
        EXPECT_EQ(real.err.substr(0, std::strlen(row.warnings)), row.warnings) << row.note;
        std::string expected = real.err;
        const std::string stored_word = " stored, ";
        size_t summary = expected.rfind("xml2db: ");
        if (real.status != 0 && summary != std::string::npos) {
            size_t at = expected.find(" exported, ", summary) + 11;
            size_t end = expected.find(stored_word, at);
            expected.replace(at, end - at, "0");
            expected.insert(expected.size() - 1, " (check only: nothing stored)");
        }
        EXPECT_EQ(checked.err, expected) << row.note;
    }
    // A check calls no store: a failing store hook is never reached.
    write_file(base / "in.xml", "<R><a>1</a></R>");
    fs::remove_all(output);
    result r = run({"-n", (base / "in.xml").string()}, {"VASK_FAIL_STORE=1", "VASK_FAIL_CALLOC=1"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
}

// XML2DB_LOG chooses the destinations and the level at run time.
TEST_F(xml2db, log_setting_from_environment) {
    // Each row expects a capture file to exist or not. The last two rows set a level alone: 1
    // silences the report, 5 lets it through to the system log, which is the initial destination.
    struct {
        const char *setting;
        bool syslog, console;
        const char *note;
    } rows[] = {
        {nullptr, true, false, "unset: the initial controls"},
        {"console", false, true, "console only"},
        {"syslog,console", true, true, "both"},
        {"console,syslog,level=2", true, true, "both at the lowest level that reports"},
        {"none", false, false, "neither"},
        {"level=1", false, false, "level below critical"},
        {"level=5", true, false, "a level alone keeps the type"},
    };
    const std::string capture = (base / "log").string();
    for (const auto &row : rows) {
        // The capture files outlive a run; without removing them, the file of an earlier row would
        // pass for a report of this one.
        fs::remove(capture + ".syslog");
        fs::remove(capture + ".console");
        std::vector<std::string> env{"VASK_FAIL_CALLOC=1", "XML2DB_LOG_CAPTURE=" + capture};
        // A null setting leaves the variable out of the environment altogether, which is a
        // different case from an empty one.
        if (row.setting != nullptr) env.push_back(std::string("XML2DB_LOG=") + row.setting);
        result r = run_document("<R><a>1</a></R>", env);
        EXPECT_EQ(r.status, 1) << row.note;
        EXPECT_EQ(fs::exists(capture + ".syslog"), row.syslog) << row.note;
        EXPECT_EQ(fs::exists(capture + ".console"), row.console) << row.note;
        if (row.syslog) {
            EXPECT_EQ(read_file(capture + ".syslog"), "<2>korrin{VASK_CREATE_OBJ, 102}: malloc failed\n") << row.note;
        }
        if (row.console) {
            EXPECT_NE(read_file(capture + ".console").find("[CRITICAL] korrin{VASK_CREATE_OBJ, 102}: malloc failed\n"),
                      std::string::npos)
                << row.note;
        }
    }
    // A setting that cannot be read ends the run with status 2 before the model is echoed or
    // stored, and the message repeats the value as given. "syslog," and "syslog,,console" fail
    // because of the empty word in them.
    for (const char *bad : {"consol", "syslog,", "level=", "level=65536", "level=-1", "syslog,,console",
                            "Console", "level=2x"}) {
        result r = run_document("<R><a>1</a></R>", {std::string("XML2DB_LOG=") + bad});
        EXPECT_EQ(r.status, 2) << bad;
        EXPECT_EQ(r.out, "") << bad;
        EXPECT_EQ(r.err, std::string("xml2db: XML2DB_LOG=") + bad +
                             ": not a comma-separated list of syslog, console, none and level=N\n")
            << bad;
        EXPECT_TRUE(entries(output).empty()) << bad;
    }
}

// The test hooks live in the testing build alone: the shipped binary does not
// even hold their names.
TEST_F(xml2db, shipped_binary_has_no_test_hooks) {
    const std::string shipped = read_file(XML2DB_SHIPPED_PATH), testing = read_file(XML2DB_PATH);
    for (const char *hook : {"XML2DB_LOG_CAPTURE", "VASK_FAIL_CALLOC", "VASK_FAIL_STORE", "VASK_NO_TMPFILE",
                             "XML2DB_TEST_PROC_CGROUP", "XML2DB_TEST_CGROUP_ROOT"}) {
        EXPECT_EQ(shipped.find(hook), std::string::npos) << hook;
        EXPECT_NE(testing.find(hook), std::string::npos) << hook;
    }
    result r = run_document("<R><a>1</a></R>", {"VASK_FAIL_STORE=1"});
    EXPECT_EQ(r.status, 1);
    const std::string xml = "<R><a>1</a></R>";
    write_file(base / "in.xml", xml);
    r = run({(base / "in.xml").string()}, {"VASK_FAIL_STORE=1"}, nullptr, XML2DB_SHIPPED_PATH);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(stored(), "R.: [R.]a=1\n");
}

// The input bound holds for files and pipes alike, is refused before anything
// is stored, and XML2DB_MAX_INPUT moves it.
TEST_F(xml2db, input_bound) {
    const std::string xml = "<R><a>1</a></R>";  // 15 bytes
    write_file(base / "in.xml", xml);
    const std::string path = (base / "in.xml").string();
    const std::string refused_file = refusal(path, 14, 15, false);
    const std::string refused_pipe = refusal("standard input", 14, 14, true);
    struct {
        const char *limit;
        bool fits;
        const char *note;
    } rows[] = {
        {"15", true, "exactly the limit"},
        {"14", false, "one byte over"},
        {"1K", true, "with a suffix"},
        {nullptr, true, "the default"},
    };
    for (const auto &row : rows) {
        std::vector<std::string> env;
        if (row.limit != nullptr) env.push_back(std::string("XML2DB_MAX_INPUT=") + row.limit);
        for (bool piped : {false, true}) {
            fs::remove_all(output);
            fs::create_directory(output);
            result r = piped ? run({"-"}, env, &xml) : run({path}, env);
            const std::string note = std::string(row.note) + (piped ? ", pipe" : ", file");
            EXPECT_EQ(r.status, row.fits ? 0 : 1) << note;
            EXPECT_EQ(r.err, row.fits ? "" : piped ? refused_pipe : refused_file) << note;
            EXPECT_EQ(stored(), row.fits ? "R.: [R.]a=1\n" : "") << note;
            EXPECT_EQ(r.out, row.fits ? "OBJECT NAME: R. \nNAME: a VALUE: 1\n" : "") << note;
        }
    }
    // A device that never ends is refused once the bound is read.
    result r = run({"/dev/zero"}, {"XML2DB_MAX_INPUT=1M"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, refusal("/dev/zero", 1 << 20, 1 << 20, true));
    // A pipe larger than the bound, the writer still writing.
    const std::string big(3 << 20, ' ');
    r = run({"-"}, {"XML2DB_MAX_INPUT=1M"}, &big);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, refusal("standard input", 1 << 20, 1 << 20, true));

    // Unset, the bound is the memory budget: a (sparse) file one byte larger
    // is refused before it is read; one of that size does not fit in the
    // budget beside what reading it takes. Moved by the budget's variable.
    const std::string sparse = (base / "sparse.xml").string();
    write_file(sparse, "");
    for (size_t bound : {size_t{1} << 20, size_t{3} << 20}) {
        const std::vector<std::string> env{"XML2DB_MAX_MEMORY=" + std::to_string(bound)};
        ASSERT_EQ(truncate(sparse.c_str(), static_cast<off_t>(bound + 1)), 0);
        r = run({sparse}, env);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, refusal(sparse, bound, bound + 1, false));
        ASSERT_EQ(truncate(sparse.c_str(), static_cast<off_t>(bound)), 0);
        r = run({sparse}, env);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, over_budget(sparse, bound));
        ASSERT_EQ(truncate(sparse.c_str(), static_cast<off_t>(bound / 2)), 0);
        r = run({sparse}, env);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "[error near line 1]: root tag missing\n"
                         "xml2db: 0 exported, 0 stored, 0 refused, 0 left out, 0 failed\n")
            << "read and parsed: zero bytes are no document";
    }

    for (const char *bad : {"0", "-1", "12x", "1KB", "k", "99999999999999999999999", "17179869184G"}) {
        r = run({path}, {std::string("XML2DB_MAX_INPUT=") + bad});
        EXPECT_EQ(r.status, 2) << bad;
        EXPECT_EQ(r.err, std::string("xml2db: XML2DB_MAX_INPUT=") + bad +
                             ": not a positive byte count (a number, optionally followed by K, M or G)\n")
            << bad;
    }
}

// A model of many objects: "<R><O Instance='1'><p>1</p></O>...</R>".
std::string many_objects(int n) {
    std::string xml = "<R>";
    for (int i = 1; i <= n; ++i) xml += "<O Instance='" + std::to_string(i) + "'><p>" + std::to_string(i) + "</p></O>";
    return xml + "</R>";
}

// The budget bounds what the model, its tree and the walk take together:
// every budget either converts the whole model or refuses it in one line
// before anything is stored, for files and pipes alike.
TEST_F(xml2db, memory_budget) {
    const std::string xml = many_objects(200);
    write_file(base / "in.xml", xml);
    const std::string path = (base / "in.xml").string();
    result whole = run({path});
    ASSERT_EQ(whole.status, 0) << whole.err;
    const std::string files = stored();
    ASSERT_NE(files.find("R.O.200: [R.O.200]p=200"), std::string::npos);

    long converted = 0, refused = 0;
    ASSERT_LT(xml.size(), 8192u);
    for (size_t budget = 8192; budget <= (size_t{256} << 10); budget += 4096) {
        for (bool piped : {false, true}) {
            fs::remove_all(output);
            fs::create_directory(output);
            const std::vector<std::string> env{"XML2DB_MAX_MEMORY=" + std::to_string(budget)};
            result r = piped ? run({"-"}, env, &xml) : run({path}, env);
            const std::string row = std::to_string(budget) + (piped ? ", pipe" : ", file");
            if (r.status == 0) {
                ++converted;
                EXPECT_EQ(r.out, whole.out) << row;
                EXPECT_EQ(r.err, "") << row;
                EXPECT_EQ(stored(), files) << row;
            } else {
                ++refused;
                EXPECT_EQ(r.status, 1) << row;
                EXPECT_EQ(r.err, over_budget(piped ? "standard input" : path, budget)) << row;
                EXPECT_EQ(r.out, "") << row;
                EXPECT_EQ(stored(), "") << row;
            }
        }
    }
    EXPECT_GT(converted, 0);
    EXPECT_GT(refused, 0);
    // With K, M or G; the input limit follows the budget unless set.
    result r = run({path}, {"XML2DB_MAX_MEMORY=1M"});
    EXPECT_EQ(r.status, 0) << r.err;
    r = run({path}, {"XML2DB_MAX_MEMORY=4K"});
    EXPECT_EQ(r.err, refusal(path, 4096, xml.size(), false));
    r = run({path}, {"XML2DB_MAX_MEMORY=4K", "XML2DB_MAX_INPUT=1M"});
    EXPECT_EQ(r.err, over_budget(path, 4096));
    for (const char *bad : {"0", "-1", "12x", "1KB", "k", "99999999999999999999999", "17179869184G"}) {
        r = run({path}, {std::string("XML2DB_MAX_MEMORY=") + bad});
        EXPECT_EQ(r.status, 2) << bad;
        EXPECT_EQ(r.err, std::string("xml2db: XML2DB_MAX_MEMORY=") + bad +
                             ": not a positive byte count (a number, optionally followed by K, M or G)\n")
            << bad;
    }
}

// Unset, the budget is a quarter of the memory: the process's cgroup limit
// where one is set on its cgroup or any above it (v2 memory.max, v1
// memory.limit_in_bytes) and smaller than physical memory.
TEST_F(xml2db, memory_budget_from_the_cgroup) {
    const std::string xml = many_objects(200);
    write_file(base / "in.xml", xml);
    const std::string path = (base / "in.xml").string();
    const fs::path cgroups = base / "cgroup";
    struct {
        const char *proc_cgroup;
        std::vector<std::pair<std::string, std::string>> files;  // under the cgroup root
        size_t budget;                                           // 0: none below physical memory
        const char *note;
    } rows[] = {
        {"0::/gw.slice/xml2db.service\n", {{"gw.slice/xml2db.service/memory.max", "65536\n"}}, 16384,
         "v2, the process's own cgroup"},
        {"0::/gw.slice/xml2db.service\n",
         {{"gw.slice/xml2db.service/memory.max", "max\n"}, {"gw.slice/memory.max", "131072\n"}}, 32768,
         "v2, a limit above it"},
        {"0::/\n", {{"memory.max", "98304\n"}}, 24576, "v2, a container's own root"},
        {"0::/gw.slice\n", {{"gw.slice/memory.max", "max\n"}}, 0, "v2, no limit"},
        {"12:cpu,cpuacct:/x\n4:memory:/gw/xml2db\n", {{"memory/gw/xml2db/memory.limit_in_bytes", "65536\n"}},
         16384, "v1"},
        {"4:memory:/gw\n0::/gw\n",
         {{"memory/gw/memory.limit_in_bytes", "9223372036854771712\n"}, {"gw/memory.max", "81920\n"}}, 20480,
         "hybrid: the smaller"},
        {"garbage\n", {}, 0, "unreadable lines"},
    };
    for (const auto &row : rows) {
        fs::remove_all(cgroups);
        fs::create_directories(cgroups);
        write_file(base / "proc-cgroup", row.proc_cgroup);
        for (const auto &[file, content] : row.files) {
            fs::create_directories((cgroups / file).parent_path());
            write_file(cgroups / file, content);
        }
        fs::remove_all(output);
        fs::create_directory(output);
        result r = run({path}, {"XML2DB_TEST_PROC_CGROUP=" + (base / "proc-cgroup").string(),
                                "XML2DB_TEST_CGROUP_ROOT=" + cgroups.string()});
        if (row.budget == 0) {
            EXPECT_EQ(r.status, 0) << row.note << ": " << r.err;
            continue;
        }
        EXPECT_EQ(r.status, 1) << row.note;
        // The input limit is the budget: this model is larger than the small ones.
        EXPECT_EQ(r.err, xml.size() > row.budget ? refusal(path, row.budget, xml.size(), false)
                                                 : over_budget(path, row.budget))
            << row.note;
        EXPECT_EQ(stored(), "") << row.note;
    }
    // The variable wins over the cgroup.
    result r = run({path}, {"XML2DB_TEST_PROC_CGROUP=" + (base / "proc-cgroup").string(),
                            "XML2DB_TEST_CGROUP_ROOT=" + cgroups.string(), "XML2DB_MAX_MEMORY=1M"});
    EXPECT_EQ(r.status, 0) << r.err;
}

// In every run, what no object takes is a warning with its line; the echo,
// the files and the status are those of the same model without it.
TEST_F(xml2db, left_out_content_warned) {
    struct {
        const char *xml, *without, *warnings, *note;
    } rows[] = {
        {"<Device>\n<A>1</A>\n<WiFi><x>1</x></WiFi>\n<B>2</B>\n</Device>",
         "<Device>\n<A>1</A>\n<WiFi><x>1</x></WiFi>\n</Device>",
         "xml2db: warning: Device., line 4: leaf B comes after the child object WiFi and no object takes it\n",
         "a leaf after a child object"},
        {"<R><t>a &amp;\n\n b</t>\n<X><x>1</x></X>\n<B/></R>", "<R><t>a &amp;\n\n b</t>\n<X><x>1</x></X>\n</R>",
         "xml2db: warning: R., line 5: leaf B comes after the child object X and no object takes it\n",
         "the line counted as written, before decoding rewrote the text"},
        {"<R>\n  hello\n  <X><x>1</x></X>\n</R>", "<R>\n  <X><x>1</x></X>\n</R>",
         "xml2db: warning: R., line 1: the text of object R is stored nowhere\n", "text of an object"},
        {"<R>\n<X Instance='1' kind='a' mode='b'><x type='int'>1</x></X></R>",
         "<R>\n<X Instance='1'><x>1</x></X></R>",
         "xml2db: warning: R.X.1, line 2: attribute kind (and 1 more) of object X is stored nowhere\n"
         "xml2db: warning: R.X.1, line 2: attribute type of leaf x is stored nowhere\n",
         "attributes other than Instance"},
        {"<R Instance='1'><a>1</a></R>", "<R><a>1</a></R>",
         "xml2db: warning: R., line 1: attribute Instance of object R is stored nowhere\n", "the root's Instance"},
        {"\n<R a='1'/>", "<R/>",
         "xml2db: warning: line 2: the root R has no child element, so no object takes its text or attributes\n",
         "a root without children"},
    };
    for (const auto &row : rows) {
        fs::remove_all(output);
        fs::create_directory(output);
        result plain = run_document(row.without);
        ASSERT_EQ(plain.err, "") << row.note;
        const std::string files = stored();
        fs::remove_all(output);
        fs::create_directory(output);
        result r = run_document(row.xml);
        EXPECT_EQ(r.status, plain.status) << row.note;
        EXPECT_EQ(r.out, plain.out) << row.note;
        EXPECT_EQ(r.err, row.warnings) << row.note;
        EXPECT_EQ(stored(), files) << row.note;
    }
    // Lines far into a model, across many words and steps of the line
    // index, lines of every length among them.
    std::string xml = "<R>\n", expected;
    for (int i = 1; i <= 700; ++i) {
        xml += "<X Instance='" + std::to_string(i) + "'><a>" + std::string(static_cast<size_t>(i % 150), 'v') +
               "</a>\n<O><o/></O>";
        if (i % 7 == 0) {
            xml += "\n\n";
            const long line = 1 + std::count(xml.begin(), xml.end(), '\n');
            xml += "<late/>";
            expected += "xml2db: warning: R.X." + std::to_string(i) + ", line " + std::to_string(line) +
                        ": leaf late comes after the child object O and no object takes it\n";
        }
        xml += "</X>\n";
    }
    xml += "</R>\n";
    fs::remove_all(output);
    fs::create_directory(output);
    result r = run_document(xml);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, expected);
}

// -q: no echo; everything on standard error and every file as without it.
TEST_F(xml2db, quiet) {
    const std::string xml = "<R><a>1</a><X><x>1</x></X><late/></R>";
    write_file(base / "in.xml", xml);
    const std::string path = (base / "in.xml").string();
    for (std::vector<std::string> env : {std::vector<std::string>{}, {"VASK_FAIL_STORE=1"}}) {
        fs::remove_all(output);
        fs::create_directory(output);
        result loud = run({path}, env);
        ASSERT_NE(loud.out, "");
        const std::string files = stored();
        for (const char *option : {"-q", "--quiet"}) {
            fs::remove_all(output);
            fs::create_directory(output);
            result r = run({option, path}, env);
            EXPECT_EQ(r.status, loud.status) << option;
            EXPECT_EQ(r.out, "") << option;
            EXPECT_EQ(r.err, loud.err) << option;
            EXPECT_EQ(stored(), files) << option;
        }
    }
    result check = run({"-q", "-n", path});
    EXPECT_EQ(check.out, "");
    EXPECT_NE(check.err.find("leaf late comes after"), std::string::npos) << check.err;
}

// A regular file whose size reads as 0 still holds bytes (/proc's files): it
// is read to its end, as a pipe is. The converter's own environment is such
// a file, and its first entry is a model.
TEST_F(xml2db, zero_size_regular_file_read_to_its_end) {
    struct stat st;
    // The test looks at its own environment file to learn how the system reports such files, as
    // the premise is a regular file with size 0.
    ASSERT_EQ(stat("/proc/self/environ", &st), 0);
    if (!S_ISREG(st.st_mode) || st.st_size != 0) GTEST_SKIP() << "/proc/self/environ has a size here";
    // The last argument puts the entry ahead of the inherited ones, so the file the converter
    // reads begins with it and the model comes before the other variables.
    result r = run({"/proc/self/environ"}, {"X=<R><a>1</a></R>"}, nullptr, XML2DB_PATH, {}, {}, true);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "OBJECT NAME: R. \nNAME: a VALUE: 1\n");
    EXPECT_EQ(stored(), "R.: [R.]a=1\n");
}

// The model is read, not mapped: another process that truncates it in place
// during a run (cat new > model.xml) takes nothing from under it. The run
// is held at its first echo lines (standard output is a pipe nobody reads
// yet) while the file is cut to nothing; then it goes on and stores every
// object whole. Long values give the model pages that the parser never
// writes, which a mapping would have lost.
TEST_F(xml2db, model_truncated_during_a_run_is_stored_whole) {
    const int objects = 3000;
    // With 3000 objects this makes a model of about 24 MB, far more than a pipe holds. The
    // converter therefore cannot finish its echo while nobody reads, and is sure to be still
    // running when the file is cut.
    const std::string value(8000, 'v');
    std::string xml = "<R>";
    for (int i = 1; i <= objects; ++i) xml += "<O Instance='" + std::to_string(i) + "'><v>" + value + "</v></O>";
    xml += "</R>";
    const std::string path = (base / "model.xml").string();
    write_file(path, xml);

    // The process is started here and not by run, which waits for the end of the process; this
    // test has to act while it is still going.
    std::vector<std::string> env_strings;
    for (char **e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, "VASK_", 5) != 0 && std::strncmp(*e, "XML2DB_", 7) != 0) env_strings.push_back(*e);
    env_strings.push_back("VASK_DB_ROOT=" + root.string());
    env_strings.push_back("VASK_DB_SYNC=0");
    env_strings.push_back("XML2DB_MAX_INPUT=64M");  // the default may be less on a small or 32-bit machine
    std::vector<char *> envp;
    for (auto &e : env_strings) envp.push_back(&e[0]);
    envp.push_back(nullptr);
    std::vector<std::string> arg_strings{XML2DB_EMULATOR_WORDS XML2DB_PATH, path};
    std::vector<char *> argv;
    for (auto &a : arg_strings) argv.push_back(&a[0]);
    argv.push_back(nullptr);

    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const std::string err_path = (base / "stderr").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    // Once standard output is in place, the child keeps neither of the original pipe ends; the
    // write end then closes with its standard output when it exits.
    posix_spawn_file_actions_addclose(&actions, out[1]);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end has to go as well, or the reading loop below would not see the end of
    // the output after the child exits.
    close(out[1]);

    // The first object's echo: the model has been opened and parsed.
    std::string echoed;
    char chunk[4096];
    // A read returns whatever has arrived, so the pieces are joined until the searched text is
    // complete; it may be split between two of them.
    while (echoed.find("NAME: v VALUE: ") == std::string::npos) {
        ssize_t n = read(out[0], chunk, sizeof chunk);
        ASSERT_GT(n, 0) << "xml2db ended before it echoed a parameter: " << read_file(err_path);
        echoed.append(chunk, static_cast<size_t>(n));
    }
    ASSERT_EQ(truncate(path.c_str(), 0), 0);
    // Reading on releases the blocked converter. This must come before waitpid, since a child
    // waiting for room in the pipe would not exit.
    for (ssize_t n; (n = read(out[0], chunk, sizeof chunk)) > 0;) echoed.append(chunk, static_cast<size_t>(n));
    close(out[0]);
    int wstatus = 0;
    ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
    ASSERT_TRUE(WIFEXITED(wstatus)) << "xml2db did not exit normally, wait status " << wstatus;
    EXPECT_EQ(WEXITSTATUS(wstatus), 0) << read_file(err_path);
    EXPECT_EQ(read_file(err_path), "");
    // The 3000 numbered objects and the root.
    EXPECT_EQ(entries(output).size(), static_cast<size_t>(objects + 1));
    vask_objlist *last = vask_loadLocalDB((output / ("R.O." + std::to_string(objects))).c_str());
    ASSERT_NE(last, nullptr);
    // The last object is the one most exposed to the cut, since it was stored long after it.
    // Comparing its full value of 8000 bytes would show lost or zeroed pages.
    EXPECT_EQ(vask_getParam(vask_findObj(last, ("R.O." + std::to_string(objects)).c_str()), "v"), value);
    vask_delObj(last, 4, 3);
}

// Control bytes: refused in object names, escaped wherever a name or value
// reaches standard output or standard error, stored as they are. C1 controls
// (U+0080 to U+009F) and bytes that are not well-formed UTF-8 are escaped
// too (\u0080, \xHH), in names and values alike, and stored as they are.
TEST_F(xml2db, control_bytes) {
    // warning: where the plain run's warning puts the first fault, and what
    // it is ("" for none); it goes before the parse error and the summary.
    struct {
        const char *xml, *out, *err, *files, *note, *warning;
    } rows[] = {
        {"<R><A Instance='1&#10;OBJECT NAME: forged'><x>1</x></A></R>", "OBJECT NAME: R. \n",
         "xml2db: cannot store R.A.1\\nOBJECT NAME: forged: object name is not a plain file name\n"
         "xml2db: 1 exported, 1 stored, 1 refused, 0 left out, 0 failed\n",
         "R.: [R.]\n", "line feed in an Instance", ""},
        {"<R><A Instance='&#27;[2J&#7;&#127;&#9;&#13;'><x>1</x></A></R>", "OBJECT NAME: R. \n",
         "xml2db: cannot store R.A.\\x1b[2J\\x07\\x7f\\t\\r: object name is not a plain file name\n"
         "xml2db: 1 exported, 1 stored, 1 refused, 0 left out, 0 failed\n",
         "R.: [R.]\n", "ESC, BEL, DEL, tab and carriage return in an Instance", "line 1, column 17: illegal character reference"},
        {"<R><p\x1b[1m>v&#10;NAME: forged VALUE: x&#1;</p\x1b[1m></R>",
         "OBJECT NAME: R. \nNAME: p\\x1b[1m VALUE: v\\nNAME: forged VALUE: x\\x01\n", "",
         "R.: [R.]p\x1b[1m=v\nNAME: forged VALUE: x\x01\n", "parameter name and value", "line 1, column 6: illegal character"},
        {"<R><Password>a&#10;b</Password></R>", "OBJECT NAME: R. \nNAME: Password VALUE: ********\n", "",
         "R.: [R.]Password=a\nb\n", "a secret stays masked", ""},
        {"<R><A><x>1</x></A><B\x1b[2J><y>2</y>", "OBJECT NAME: R. \nOBJECT NAME: R.A \nNAME: x VALUE: 1\n",
         "xml2db: cannot store R.B\\x1b[2J: object name is not a plain file name\n"
         "[error near line 1]: unclosed tag <B\\x1b[2J>\n"
         "xml2db: 2 exported, 2 stored, 1 refused, 0 left out, 0 failed\n",
         "R.: [R.]\nR.A: [R.A]x=1\n", "a parse error that quotes a name", "line 1, column 21: illegal character"},
        {"<R><A\x7f><x>1</x></A\x7f></R>", "OBJECT NAME: R. \n",
         "xml2db: cannot store R.A\\x7f: object name is not a plain file name\n"
         "xml2db: 1 exported, 1 stored, 1 refused, 0 left out, 0 failed\n",
         "R.: [R.]\n", "DEL in an element name", "line 1, column 6: invalid character in name"},
        {"<R><p>a&#x85;b&#x9b;31mc&#x80;&#x9f;d&#xa0;&#x7e;</p></R>",
         "OBJECT NAME: R. \nNAME: p VALUE: a\\u0085b\\u009b31mc\\u0080\\u009fd\xc2\xa0~\n", "",
         "R.: [R.]p=a\xc2\x85" "b\xc2\x9b" "31mc\xc2\x80\xc2\x9f" "d\xc2\xa0~\n",
         "C1 controls in a value: the first, the last, CSI and NEL; NBSP and ~ are not controls", ""},
        {"<R><p>caf\xe9|\xff|\xc0\xaf|\xed\xa0\x80|\xf4\x90\x80\x80|\xe2\x82|\x9b|\xf0\x9f\x98\x80|\xf4\x8f\xbf\xbf</p></R>",
         "OBJECT NAME: R. \nNAME: p VALUE: caf\\xe9|\\xff|\\xc0\\xaf|\\xed\\xa0\\x80|\\xf4\\x90\\x80\\x80|\\xe2\\x82|"
         "\\x9b|\xf0\x9f\x98\x80|\xf4\x8f\xbf\xbf\n",
         "",
         "R.: [R.]p=caf\xe9|\xff|\xc0\xaf|\xed\xa0\x80|\xf4\x90\x80\x80|\xe2\x82|\x9b|\xf0\x9f\x98\x80|\xf4\x8f\xbf\xbf\n",
         "malformed UTF-8: Latin-1, FF, overlong, surrogate, beyond U+10FFFF, cut short, a lone CSI byte; "
         "the largest four-byte forms pass", "line 1, column 10: malformed UTF-8"},
        {"<R><A Instance='&#x9b;2J'><x>1</x></A><B Instance='\xe2\x82'><y>2</y></B></R>",
         "OBJECT NAME: R. \nOBJECT NAME: R.A.\\u009b2J \nNAME: x VALUE: 1\nOBJECT NAME: R.B.\\xe2\\x82 \nNAME: y VALUE: 2\n",
         "", "R.: [R.]\nR.A.\xc2\x9b" "2J: [R.A.\xc2\x9b" "2J]x=1\nR.B.\xe2\x82: [R.B.\xe2\x82]y=2\n",
         "object names: a C1 control, a sequence cut short at the end", "line 1, column 52: malformed UTF-8"},
        {"<R><A><x>1</x></A><B\xc2\x9b\xff><y>2</y>", "OBJECT NAME: R. \nOBJECT NAME: R.A \nNAME: x VALUE: 1\n",
         "xml2db: left out R.B\\u009b\\xff: the parse stopped inside it, so its parameters may be cut short\n"
         "[error near line 1]: unclosed tag <B\\u009b\\xff>\n"
         "xml2db: 2 exported, 2 stored, 0 refused, 1 left out, 0 failed\n",
         "R.: [R.]\nR.A: [R.A]x=1\n", "messages quoting a name", "line 1, column 21: invalid character in name"},
    };
    for (const auto &row : rows) {
        fs::remove_all(output);
        fs::create_directory(output);
        result r = run_document(row.xml);
        std::string err = row.err;
        if (*row.warning != '\0' && carries(EZXML_FEATURE_CHECKS)) {
            // Before the parse error, else before the summary, else last.
            size_t at = err.find("[error");
            if (at == std::string::npos) {
                size_t summary = err.find(" exported, ");
                at = summary == std::string::npos ? err.size() : err.rfind('\n', summary) + 1;
            }
            err.insert(at, "xml2db: warning: " + (base / "in.xml").string() + ", " + row.warning +
                               "; the model was read leniently\n");
        }
        // The summary comes only when something failed; a warning alone changes nothing.
        EXPECT_EQ(r.status, err.find(" exported, ") == std::string::npos ? 0 : 1) << row.note;
        EXPECT_EQ(r.out, row.out) << row.note;
        if (!carries(EZXML_FEATURE_EXACT_COLUMNS) && r.err != err) {
            // A column the library does not know is left out.
            size_t column = err.find(", column ");
            if (column != std::string::npos) err.erase(column, err.find(':', column) - column);
        }
        EXPECT_EQ(r.err, err) << row.note;
        EXPECT_EQ(stored(), row.files) << row.note;
    }
    const std::string path = (base / "\xc2\x9b[2Jmissing\xff.xml").string();
    result r = run({path});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "xml2db: cannot read " + base.string() + "/\\u009b[2Jmissing\\xff.xml: No such file or directory\n");
}

// A model with every kind of markup the converter meets: declaration,
// comment, instruction, DTD with an Instance default and an entity, CDATA,
// references, empty leaves, leaves after objects, attributes on leaves.
const char rich_model[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!-- gateway model -->\n"
    "<!DOCTYPE Device [\n"
    "  <!ENTITY vendor \"Northwind &amp; Co.\">\n"
    "  <!ATTLIST Radio Instance CDATA \"1\">\n"
    "]>\n"
    "<?gateway profile=\"home\"?>\n"
    "<Device>\n"
    " <DeviceInfo><Manufacturer>&vendor;</Manufacturer><Model>NW-4200</Model>"
    "<Note><![CDATA[a <b> & c]]></Note><Empty/></DeviceInfo>\n"
    " <WiFi>\n"
    "  <Radio><Enable>1</Enable><Band unit=\"GHz\">2.4</Band><Channel>6</Channel></Radio>\n"
    "  <Radio Instance=\"2\"><Enable>0</Enable><Band>5</Band>\n"
    "   <Stats><Sent>12</Sent><Lost>0</Lost></Stats>\n"
    "   <Ignored>dropped</Ignored>\n"
    "  </Radio>\n"
    "  <RadioNumberOfEntries>2</RadioNumberOfEntries>\n"
    "  <SSID Instance=\"1\"><Name>caf\xc3\xa9 &#x263A;</Name><KeyPassphrase>secret words</KeyPassphrase></SSID>\n"
    " </WiFi>\n"
    " <Hosts><Count>2</Count>"
    "<Host Instance=\"1\"><IP>10.0.0.1</IP><Name>a&lt;b</Name></Host>"
    "<Host Instance=\"2\"><IP>10.0.0.2</IP><Name></Name></Host></Hosts>\n"
    "</Device>\n";

// Every stored file with its bytes.
std::map<std::string, std::string> stored_bytes(const fs::path &dir) {
    // Raw bytes, unlike stored(), which goes through the library: a file that loads but differs in
    // a byte is noticed, and temporary files are included.
    std::map<std::string, std::string> files;
    for (const auto &name : entries(dir)) files[name] = read_file(dir / name);
    return files;
}

// Cut at every byte offset, a model stores only whole objects: each file
// stored is the one the complete run stores for that object.
TEST_F(xml2db, truncated_model_stores_only_whole_objects) {
    const std::string xml = rich_model;
    result complete = run_document(xml);
    ASSERT_EQ(complete.status, 0) << complete.err;
    const std::map<std::string, std::string> whole = stored_bytes(output);
    // Device., DeviceInfo, WiFi, two Radios, the Stats of the second, one SSID, Hosts and two Host
    // entries make ten objects. The cuts below are measured against these files.
    ASSERT_EQ(whole.size(), 10u);
    size_t left_out_reported = 0;
    // Starts with an empty document and ends one byte short of the whole, so cuts inside tags,
    // references, CDATA and the DTD are all covered.
    for (size_t cut = 0; cut < xml.size(); ++cut) {
        fs::remove_all(output);
        fs::create_directory(output);
        result r = run_document(xml.substr(0, cut));
        const std::map<std::string, std::string> got = stored_bytes(output);
        // The cut run may store fewer objects than the complete one, but not others, and not with
        // a shortened parameter list.
        for (const auto &[name, bytes] : got) {
            auto it = whole.find(name);
            ASSERT_NE(it, whole.end()) << "cut at " << cut << ": " << name;
            ASSERT_EQ(bytes, it->second) << "cut at " << cut << ": " << name;
        }
        // Every object stored is echoed, and every object echoed is stored.
        size_t echoed = 0;
        for (size_t at = 0; (at = r.out.find("OBJECT NAME: ", at)) != std::string::npos; ++at) ++echoed;
        ASSERT_EQ(echoed, got.size()) << "cut at " << cut << "\n" << r.err;
        if (r.err.find("xml2db: left out ") != std::string::npos) ++left_out_reported;
        // The last cut removes just the line feed after the closing root tag. That model is
        // complete and may succeed; a shorter one must give status 1.
        if (cut + 1 < xml.size()) {
            ASSERT_EQ(r.status, 1) << "cut at " << cut;
        }
    }
    // Makes sure that the sweep hit the case it is meant for, an object left out because the parse
    // stopped inside it.
    EXPECT_GT(left_out_reported, 0u);
}

// Kills at random points of a run: every stored file is whole, at most the
// one being stored leaves a temporary file beside it, and a run a minute
// later removes them; with unnamed temporaries and with the named fallback.
TEST_F(xml2db, killed_runs_leave_no_temporary_files) {
    std::string xml = "<Device>";
    for (int i = 1; i <= 1500; ++i)
        xml += "<Host Instance='" + std::to_string(i) + "'><IP>10.0." + std::to_string(i) + "</IP><Key>" +
               std::string(200, 'k') + "</Key></Host>";
    xml += "</Device>";
    write_file(base / "in.xml", xml);
    const std::string in = (base / "in.xml").string();
    auto temporaries = [&] {
        size_t n = 0;
        for (const auto &name : entries(output)) n += name.rfind(".vask-", 0) == 0;
        return n;
    };
    unsigned seed = 12345;
    for (const char *named : {"0", "1"}) {
        // The killed runs sync every file, so a kill lands anywhere in a run
        // that takes a while; the whole runs before and after need no sync
        // (it changes no byte stored and not the removal of temporaries).
        const std::vector<std::string> env{"VASK_DB_SYNC=1", std::string("VASK_NO_TMPFILE=") + named};
        const std::vector<std::string> whole_env{"VASK_DB_SYNC=0", std::string("VASK_NO_TMPFILE=") + named};
        fs::remove_all(output);
        fs::create_directory(output);
        result complete = run({in}, whole_env);
        ASSERT_EQ(complete.status, 0) << complete.err;
        const std::map<std::string, std::string> whole = stored_bytes(output);
        ASSERT_EQ(whole.size(), 1501u);
        fs::remove_all(output);
        fs::create_directory(output);

        std::vector<std::string> env_strings;
        for (char **e = environ; *e != nullptr; ++e)
            if (std::strncmp(*e, "VASK_", 5) != 0 && std::strncmp(*e, "XML2DB_", 7) != 0) env_strings.push_back(*e);
        env_strings.push_back("VASK_DB_ROOT=" + root.string());
        env_strings.insert(env_strings.end(), env.begin(), env.end());
        std::vector<char *> envp;
        for (auto &e : env_strings) envp.push_back(&e[0]);
        envp.push_back(nullptr);
        std::vector<std::string> arg_strings{XML2DB_EMULATOR_WORDS XML2DB_PATH, in};
        std::vector<char *> argv;
        for (auto &a : arg_strings) argv.push_back(&a[0]);
        argv.push_back(nullptr);

        size_t killed_with_temporary = 0;
        for (int round = 0; round < 25; ++round) {
            // Temporaries younger than a minute stay for the next runs.
            const size_t before = temporaries();
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
            pid_t pid = -1;
            ASSERT_EQ(posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
            posix_spawn_file_actions_destroy(&actions);
            seed = seed * 1103515245u + 12345u;
            usleep(2000 + (seed >> 8) % 60000);
            kill(pid, SIGKILL);
            int wstatus = 0;
            ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
            size_t left = temporaries();
            const std::string note = std::string(named[0] == '1' ? "named" : "unnamed") + " temporaries, round " +
                                     std::to_string(round);
            EXPECT_LE(left, before + 1) << note;
            killed_with_temporary += left - before;
            for (const auto &[name, bytes] : stored_bytes(output)) {
                if (name.rfind(".vask-", 0) == 0) continue;
                ASSERT_TRUE(whole.count(name)) << note << ": " << name;
                ASSERT_EQ(bytes, whole.at(name)) << note << ": " << name;
            }
        }
        std::printf("%s temporaries: %zu of 25 kills left one\n", named[0] == '1' ? "named" : "unnamed",
                    killed_with_temporary);
        // A minute on, the next run removes what the killed ones left. (A
        // named temporary killed before its first byte stays: it holds
        // nothing of ours to tell it by.)
        for (const auto &name : entries(output)) {
            if (name.rfind(".vask-", 0) != 0) continue;
            struct timespec times[2];
            clock_gettime(CLOCK_REALTIME, &times[0]);
            times[0].tv_sec -= 120;
            times[1] = times[0];
            ASSERT_EQ(utimensat(AT_FDCWD, (output / name).c_str(), times, 0), 0);
        }
        result after = run({in}, whole_env);
        EXPECT_EQ(after.status, 0) << after.err;
        for (const auto &name : entries(output)) {
            if (name.rfind(".vask-", 0) == 0) {
                EXPECT_EQ(fs::file_size(output / name), 0u) << named << ": " << name;
            }
        }
        std::map<std::string, std::string> after_files = stored_bytes(output);
        for (auto it = after_files.begin(); it != after_files.end();)
            it = it->first.rfind(".vask-", 0) == 0 ? after_files.erase(it) : std::next(it);
        EXPECT_EQ(after_files, whole) << named;
    }
}

}  // namespace
