#!/usr/bin/env perl
# Lists the names that production code declares or defines and nothing else in the tracked files
# uses, and exits non-zero when one is not in the allow-list.
#
#   scripts/unused_names.pl [ALLOW_FILE]      (default: scripts/unused_names.allow)
#
# Run in the root of a git checkout (it reads the files that `git ls-files` lists).
#
# How it decides:
#  1. Declaration sites: a light scan of the production C and C++ files (every tracked .h, .c,
#     .cc outside test/, tests/, bench/ and the *_test*, *_fuzz* and test-support files), one
#     line at a time with comments, strings and preprocessor lines (and their continuations)
#     blanked, of the lines at namespace or class scope (braces are followed; function bodies,
#     blocks and initializers are skipped) for two shapes: a function declared or defined
#     ("Type Name(", "Type Class::Name("), and a constant, data member or variable ("Type name;",
#     "Type name = value;", "Type name[N] = ...", "Type name{...};"). The text before the name
#     must read as a type (no statement keyword, commas only inside angle brackets); the names
#     of types themselves ("struct Name {") and overrides (called through a base class that may
#     be a library's) are not taken.
#  2. Uses: every identifier token of every tracked source-like file (C, C++, IDL, Lua, CMake,
#     linker scripts), counted over the whole tree, tests too, with the comments of each file's
#     language blanked first: a name that only a comment mentions is not used. Strings are kept
#     (a name looked up by its text, a symbol a script or a loader names, is a use).
#  3. A name is unused when all its tokens are declaration sites. Anything the scan cannot read
#     as a declaration counts as a use, so a name is reported only when every occurrence was read
#     as its declaration or definition.
#  4. Data members written and never read: each name the scan of 1. read as a data member of a
#     class, struct or union, looked for in the C and C++ files with comments and strings
#     blanked. An occurrence is a write when an assignment follows it ("=", "+=", "<<=" ...,
#     ".store("), when it stands alone as "++x;" or "x--;", or when it is an entry of a
#     constructor's initializer list (": x(...)", ", x{...}" after one); its own declaration is
#     neither. Anything else is a read: "this->x", "&Class::x", a call, a macro, a comparison, a
#     mention in another language's file. Names are counted over the files that can reach the
#     member, not class by class: for a name ending in "_" (private or protected by the naming
#     rule) the files that include a file declaring it or are included by one, for any other
#     name the whole tree. A member is reported only when no such occurrence of its name is a
#     read and at least one is a write. An owner or a lock (unique_ptr, shared_ptr, lock_guard,
#     unique_lock, scoped_lock) is held for what it keeps, not read: it is not reported.
# Every allow-list entry is "Name: why it stays" (for 4., "unread Name: why it stays"); an entry
# without a reason is an error.
use strict;
use warnings;

my $allow_file = shift // 'scripts/unused_names.allow';

my @files = split /\0/, `git ls-files -z`;
die "git ls-files failed\n" if $? != 0;

my $source_re = qr/\.(?:h|hpp|c|cc|cpp|inc|thrift|proto|lua|lmod|cmake|map|txt)$/;
my $cxx_re = qr/\.(?:h|hpp|c|cc|cpp)$/;

sub production {
  my ($f) = @_;
  return 0 unless $f =~ $cxx_re;
  return 0 if $f =~ m{^(?:test|tests|bench)/};
  return 0 if $f =~ m{(?:^|/)[^/]*_(?:test|fuzz)[^/]*$};
  return 0 if $f =~ m{(?:^|/)(?:test_[^/]*|[^/]*_testing\.h|fuzz_seeds\.cc)$};
  return 0 if $f =~ m{/testdata/};
  return 1;
}

my %keyword = map { $_ => 1 } qw(
  return throw new delete else case goto do co_return co_yield co_await using typedef namespace
  sizeof alignof decltype static_assert if for while switch not and or default public private
  protected operator);

# Replaces every character of a match but its line breaks with blanks.
sub blank {
  my ($m) = @_;
  $m =~ s/[^\n]/ /g;
  return $m;
}

# C, C++, IDL and linker-script text with its comments blanked, and with its string and character
# literals blanked too when $strings is true. Numbers are read whole first, so that a digit
# separator (1'000) is not read as a character literal; raw strings (R"x(...)x") are read whole,
# so that a quote or comment marker inside one changes nothing.
sub blank_c {
  my ($text, $strings) = @_;
  $text =~ s{ ((?:u8|[uUL])?R"([^()\\\s"]{0,16})\(.*?\)\2")
            | ((?:u8|[uUL])?"(?:\\.|[^"\\\n])*")
            | ((?:u8|[uUL])?'(?:\\.|[^'\\\n])*')
            | (\.?\d(?:[eEpP][+-]|['\w.])*)
            | ([A-Za-z_]\w*)
            | (//(?:\\\n|[^\n])* | /\*.*?\*/) }
            { defined $7 ? blank($7) : ($strings && (defined $1 || defined $3 || defined $4)) ? blank($&) : $& }gsex;
  return $text;
}

# Lua text with its comments ("--" to the end of the line, "--[[ ... ]]", "--[==[ ... ]==]")
# blanked; strings ("...", '...', [[...]]) kept.
sub blank_lua {
  my ($text) = @_;
  $text =~ s{ (--\[(=*)\[.*?\]\2\]) | (--[^\n]*)
            | (\[(=*)\[.*?\]\5\]) | ("(?:\\.|[^"\\\n])*") | ('(?:\\.|[^'\\\n])*') }
            { defined $1 ? blank($1) : defined $3 ? blank($3) : $& }gsex;
  return $text;
}

# CMake text with its comments ("#" to the end of the line, "#[[ ... ]]") blanked; quoted and
# bracket arguments kept.
sub blank_cmake {
  my ($text) = @_;
  $text =~ s{ (\#\[(=*)\[.*?\]\2\]) | (\#[^\n]*)
            | (\[(=*)\[.*?\]\5\]) | ("(?:\\.|[^"\\])*") }
            { defined $1 ? blank($1) : defined $3 ? blank($3) : $& }gsex;
  return $text;
}

# The text of a tracked file as its uses are counted: comments blanked by the file's language.
# Thrift also takes "#" comments; compiled script modules (.lmod) are read as they are.
sub code_of {
  my ($f, $text) = @_;
  return blank_c($text, 0) if $f =~ /\.(?:h|hpp|c|cc|cpp|inc|proto|map)$/;
  if ($f =~ /\.thrift$/) {
    $text = blank_c($text, 0);
    $text =~ s{ ("(?:\\.|[^"\\\n])*") | (\#[^\n]*) }{ defined $2 ? blank($2) : $& }gex;
    return $text;
  }
  return blank_lua($text) if $f =~ /\.lua$/;
  return blank_cmake($text) if $f =~ /(?:\.cmake|CMakeLists\.txt)$/;
  return $text;
}

# Blanks comments and string and character literals, keeping line breaks.
sub strip {
  my ($text) = @_;
  return blank_c($text, 1);
}

# True when the text before a declared name reads as a type: starts with a word or "::", no
# "<<", commas only inside angle brackets, balanced angle brackets.
sub type_like {
  my ($t) = @_;
  return 0 unless $t =~ /^\s*(?:[A-Za-z_]|::)/;
  return 0 if $t =~ /<<|\s>>/;
  my ($first) = $t =~ /^\s*(\w*)/;
  return 0 if $keyword{$first};
  # A type's own name ("struct Name {"): types are not counted.
  return 0 if $t =~ /^\s*(?:struct|class|union|enum(?:\s+class|\s+struct)?)\s*$/;
  my $depth = 0;
  for my $c (split //, $t) {
    $depth++ if $c eq '<';
    $depth-- if $c eq '>';
    return 0 if $depth < 0;
    return 0 if $c eq ',' && $depth == 0;
  }
  return $depth == 0;
}

my (%decl, %uses, %where, %member, %member_at, %member_in, %holder, %texts, %includes);
for my $f (@files) {
  next unless $f =~ $source_re && -f $f;
  open my $fh, '<', $f or next;
  local $/;
  my $text = <$fh>;
  close $fh;
  my $code = code_of($f, $text);
  $uses{$1}++ while $code =~ /\b([A-Za-z_]\w*)\b/g;
  $texts{$f} = $f =~ $cxx_re || $f =~ /\.inc$/ ? strip($text) : $code;
  $includes{$f}{$1} = 1 while $text =~ /^[ \t]*#[ \t]*include[ \t]*"([^"]+)"/mg;
  next unless production($f);
  my ($n, $pending, @scope, @kinds, $macro) = (0, '', (), ());
  for my $line (split /\n/, strip($text)) {
    $n++;
    # Preprocessor lines, with their continuations, are not read.
    my $pp = $macro || $line =~ /^\s*#/;
    $macro = $pp && $line =~ /\\\s*$/;
    next if $pp;
    next unless $line =~ /\S/;
    my $in_code = @scope && $scope[-1];
    if (!$in_code && $line !~ /\b(?:override|final)\b/) {
      my @names;
      # A function: "Type Name(" or "Type Scope::Name(".
      if ($line =~ /^(\s*[\w:<>,*&\s]+?)\s+[*&]*(?:\w+::)*(\w+)\s*\(/ && type_like($1)) {
        push @names, $2;
      }
      # A constant, member or variable: "Type name;", "Type name = ...", "Type name[...] = ...",
      # "Type name{...};" (the first declared name of the line).
      elsif ($line =~ /^(\s*[\w:<>,*&\s]+?)\s+[*&]*(\w+)\s*(?:\[[^\]]*\]\s*)?(?:=[^=]|\{|;)/ &&
             type_like($1)) {
        my ($type, $name) = ($1, $2);
        push @names, $name;
        # A data member: declared in the scope of a class, struct or union.
        if (@kinds && $kinds[-1] eq 'class' && $type !~ /\b(?:using|typedef|friend)\b/) {
          $member{$name} //= "$f:$n";
          $member_at{$f}{$n}{$name} = 1;
          $member_in{$name}{$f} = 1;
          $holder{$name} = 1
            if $type =~ /\b(?:unique_ptr|shared_ptr|lock_guard|unique_lock|scoped_lock)\s*</;
        }
      }
      for my $name (@names) {
        next if $keyword{$name} || $name eq 'main' || $name =~ /^__/;
        $decl{$name}++;
        $where{$name} //= "$f:$n";
      }
    }
    # Scopes: a brace after namespace, class, struct, union, enum or extern opens a scope of
    # declarations; any other brace (a body, a block, an initializer) one of code.
    for my $piece (split /([{};])/, $line) {
      if ($piece eq '{') {
        my $kind =
          $pending =~ /(?:\b(namespace|class|struct|union|enum)\b[^()]*|\bextern\s*)$/s
          ? ($1 // 'extern') : '';
        my $decls = !(@scope && $scope[-1]) && $kind ne '';
        push @scope, $decls ? 0 : 1;
        push @kinds, $decls && $kind =~ /^(?:class|struct|union)$/ ? 'class' : 'other';
        $pending = '';
      } elsif ($piece eq '}') {
        pop @scope;
        pop @kinds;
        $pending = '';
      } elsif ($piece eq ';') {
        $pending = '';
      } else {
        $pending .= $piece . "\n";
      }
    }
  }
}

# True when the text before $pos (an entry's name) reads as the start of an entry of a
# constructor's initializer list: ":" after the parameter list's ")" (or a noexcept, override
# ...), or "," after an earlier entry "name(...)" / "name{...}" that itself is one.
sub in_init_list {
  my ($text, $pos) = @_;
  # The index of the last character before $i that is no white space (-1: none).
  my $back = sub {
    my ($i) = @_;
    $i-- while $i >= 0 && substr($text, $i, 1) =~ /\s/;
    return $i;
  };
  for (my $entries = 0; $entries < 64; $entries++) {
    my $i = $back->($pos - 1);
    return 0 if $i < 0;
    my $c = substr($text, $i, 1);
    if ($c eq ':') {
      return 0 if $i > 0 && substr($text, $i - 1, 1) eq ':';
      my $j = $back->($i - 1);
      return 0 if $j < 0;
      return 1 if substr($text, $j, 1) eq ')';
      my $word = '';
      $word = substr($text, $j--, 1) . $word while $j >= 0 && substr($text, $j, 1) =~ /\w/;
      return $word =~ /^(?:noexcept|const|override|final|mutable)$/ ? 1 : 0;
    }
    return 0 unless $c eq ',';
    # Steps over the earlier entry: its balanced (...) or {...}, then its name.
    $i = $back->($i - 1);
    my $close = $i >= 0 ? substr($text, $i, 1) : '';
    return 0 unless $close eq ')' || $close eq '}';
    my $open = $close eq ')' ? '(' : '{';
    my $depth = 0;
    for (; $i >= 0; $i--) {
      my $ch = substr($text, $i, 1);
      $depth++ if $ch eq $close;
      $depth-- if $ch eq $open;
      last if $depth == 0;
    }
    return 0 if $i < 0;
    my $end = $back->($i - 1);
    my $start = $end;
    $start-- while $start >= 0 && substr($text, $start, 1) =~ /[\w:<>]/;
    return 0 if $start == $end;  # no name before the group: not an entry
    $pos = $start + 1;
  }
  return 0;
}

# True when file $g can reach a member declared in file $d by its name: $g is $d, includes it
# (by its path from the root, or a path it ends with), or is included by it.
sub reaches {
  my ($g, $d) = @_;
  return 1 if $g eq $d;
  for my $inc (keys %{$includes{$g} // {}}) {
    return 1 if $inc eq $d || substr($d, -length($inc) - 1) eq "/$inc";
  }
  for my $inc (keys %{$includes{$d} // {}}) {
    return 1 if $inc eq $g || substr($g, -length($inc) - 1) eq "/$inc";
  }
  return 0;
}

# Pass 4: how each data member's name occurs in the code: written, read, or declared. A name with
# a trailing "_" (a private or protected member, by the naming rule) counts only in the files that
# reach a file declaring it, so that a member of the same name in an unrelated class (a test's,
# another folder's) does not read it; other names (public fields, read through any include
# chain) count everywhere.
my (%reads, %writes, %reach);
if (%member) {
  for my $f (sort keys %texts) {
    my $text = $texts{$f};
    my $cxx = $f =~ $cxx_re || $f =~ /\.inc$/;
    my ($line, $at, %declared) = (1, 0);
    while ($text =~ /\b([A-Za-z_]\w*)\b/g) {
      next unless $member{$1};
      my ($name, $start, $end) = ($1, $-[1], $+[1]);
      if (!$cxx) {  # another language's file: a mention counts as a read
        $reads{$name}++;
        next;
      }
      if ($name =~ /_$/ && $f !~ /\.inc$/) {
        $reach{"$f\0$name"} //= (grep { reaches($f, $_) } keys %{$member_in{$name}}) ? 1 : 0;
        next unless $reach{"$f\0$name"};
      }
      $line += (substr($text, $at, $start - $at) =~ tr/\n//);
      $at = $start;
      # The declaration itself, the first occurrence on its line.
      if ($member_at{$f}{$line}{$name} && !$declared{"$line:$name"}++) {
        next;
      }
      my $after = substr($text, $end, 12);
      my $write = 0;
      if ($after =~ /^\s*(?:=(?!=)|[-+*\/%&|^]=|<<=|>>=|(?:\.|->)\s*store\s*\()/) {
        $write = 1;
      } elsif ($after =~ /^\s*(?:(\+\+|--)\s*)?;/) {
        # "x++;" or "++x;" as a statement of its own (after "this->", "a.", "p->", "C::").
        my $postfix = defined $1;
        my $prior = substr($text, $start > 80 ? $start - 80 : 0, $start > 80 ? 80 : $start);
        $prior =~ s/(?:\w+\s*(?:\.|->|::)\s*)+$//;
        my $stmt = qr/(?:^|[;{}):]|\belse)\s*/;
        $write = $postfix ? $prior =~ /$stmt$/ : $prior =~ /$stmt(?:\+\+|--)\s*$/;
      } elsif ($after =~ /^\s*[({]/) {
        $write = in_init_list($text, $start);
      }
      if ($write) {
        $writes{$name}++;
      } else {
        $reads{$name}++;
      }
    }
  }
}

my (%allow, %allow_unread, @bad_entries);
if (open my $ah, '<', $allow_file) {
  while (my $line = <$ah>) {
    next if $line =~ /^\s*(?:#|$)/;
    if ($line =~ /^\s*unread\s+(\w+)\s*:\s*\S/) {
      $allow_unread{$1} = 1;
    } elsif ($line =~ /^\s*(\w+)\s*:\s*\S/) {
      $allow{$1} = 1;
    } else {
      chomp $line;
      push @bad_entries, $line;
    }
  }
  close $ah;
} else {
  die "cannot read $allow_file: $!\n";
}

my @unused = sort grep { $uses{$_} <= $decl{$_} } keys %decl;
my @new = grep { !$allow{$_} } @unused;
my @stale = sort grep { !$decl{$_} || $uses{$_} > $decl{$_} } keys %allow;
for my $name (@new) {
  print "unused: $name ($where{$name}; only its declaration or definition)\n";
}
my @unread = sort grep { !$reads{$_} && $writes{$_} && !$holder{$_} } keys %member;
my @new_unread = grep { !$allow_unread{$_} } @unread;
my @stale_unread = sort grep { $reads{$_} || !$writes{$_} } keys %allow_unread;
for my $name (@new_unread) {
  print "unread: $name ($member{$name}; a data member written and never read)\n";
}
print "allow-list entry no longer needed: $_\n" for @stale;
print "allow-list entry no longer needed: unread $_\n" for @stale_unread;
print "allow-list entry without a reason (\"Name: why it stays\"): $_\n" for @bad_entries;
printf "%d names declared in production code, %d unused, %d of them allowed\n",
  scalar(keys %decl), scalar(@unused), scalar(@unused) - scalar(@new);
printf "%d data members, %d written and never read, %d of them allowed\n",
  scalar(keys %member), scalar(@unread), scalar(@unread) - scalar(@new_unread);
exit(@new || @new_unread || @bad_entries ? 1 : 0);
