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
# Every allow-list entry is "Name: why it stays"; an entry without a reason is an error.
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

my (%decl, %uses, %where);
for my $f (@files) {
  next unless $f =~ $source_re && -f $f;
  open my $fh, '<', $f or next;
  local $/;
  my $text = <$fh>;
  close $fh;
  my $code = code_of($f, $text);
  $uses{$1}++ while $code =~ /\b([A-Za-z_]\w*)\b/g;
  next unless production($f);
  my ($n, $pending, @scope, $macro) = (0, '', ());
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
        push @names, $2;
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
        my $decls = !(@scope && $scope[-1]) &&
                    $pending =~ /(?:\b(?:namespace|class|struct|union|enum)\b[^()]*|\bextern\s*)$/s;
        push @scope, $decls ? 0 : 1;
        $pending = '';
      } elsif ($piece eq '}') {
        pop @scope;
        $pending = '';
      } elsif ($piece eq ';') {
        $pending = '';
      } else {
        $pending .= $piece . "\n";
      }
    }
  }
}

my (%allow, @bad_entries);
if (open my $ah, '<', $allow_file) {
  while (my $line = <$ah>) {
    next if $line =~ /^\s*(?:#|$)/;
    if ($line =~ /^\s*(\w+)\s*:\s*\S/) {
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
print "allow-list entry no longer needed: $_\n" for @stale;
print "allow-list entry without a reason (\"Name: why it stays\"): $_\n" for @bad_entries;
printf "%d names declared in production code, %d unused, %d of them allowed\n",
  scalar(keys %decl), scalar(@unused), scalar(@unused) - scalar(@new);
exit(@new || @bad_entries ? 1 : 0);
