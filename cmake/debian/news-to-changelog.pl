#!/usr/bin/perl
# Usage: news-to-changelog.pl <NEWS.md> <source package> <version> <maintainer>
#
# Writes the Debian changelog of the packages (on standard output) from NEWS.md: one entry per
# "## VERSION (YYYY-MM-DD)" section, newest first as in NEWS.md, dated by its heading. A
# section's "Group:" lines become items, its "- " points the sub-items below them (or items of
# their own), any other paragraph one item; backticks are dropped and the text is wrapped
# within 80 columns. The packages' version comes first: when NEWS.md has no section for it
# yet, a short entry says so. A section without a date (and that entry) is dated by
# SOURCE_DATE_EPOCH, or by the time of the build when it is not set.
use strict;
use warnings;
use Time::Local qw(timegm);

my ($news, $package, $version, $maintainer) = @ARGV;
die "usage: $0 NEWS.md PACKAGE VERSION MAINTAINER\n" unless defined $maintainer;
open(my $in, '<', $news) or die "$0: cannot read $news: $!\n";

my $build_time = defined $ENV{SOURCE_DATE_EPOCH} ? $ENV{SOURCE_DATE_EPOCH} : time;
my (@entries, $entry, $para);

sub flush_para {
  return unless defined $para && defined $entry;
  push @{$entry->{items}}, $para;
  undef $para;
}

while (my $line = <$in>) {
  chomp $line;
  if ($line =~ /^## +(\S+)(?: +\((\d{4})-(\d\d)-(\d\d)\))?\s*$/) {
    flush_para();
    my $time = defined $2 ? timegm(0, 0, 0, $4, $3 - 1, $2) : $build_time;
    warn "$0: NEWS.md section $1 has no date; dated by the build\n" unless defined $2;
    $entry = {version => $1, time => $time, items => []};
    push @entries, $entry;
  } elsif (!defined $entry) {
    next;  # the preamble
  } elsif ($line =~ /^\s*$/) {
    flush_para();
  } elsif ($line =~ /^- +(.*)$/) {
    flush_para();
    $para = {sub => 1, text => $1};
  } elsif ($line =~ /^\S.*:$/ && !defined $para) {
    push @{$entry->{items}}, {group => 1, text => $line};
  } elsif (defined $para) {
    $line =~ s/^\s+//;
    $para->{text} .= " $line";
  } else {
    $para = {sub => 0, text => $line};
  }
}
flush_para();
close($in);

if (!@entries || $entries[0]{version} ne $version) {
  unshift @entries, {version => $version, time => $build_time,
                     items => [{sub => 0, text => "Version $version; NEWS.md has no section for it yet."}]};
}

# Wraps text after the first line's lead and indents the rest by as many columns.
sub wrap {
  my ($lead, $text) = @_;
  my $indent = ' ' x length($lead);
  my ($out, $current) = ('', $lead);
  for my $word (split ' ', $text) {
    if (length($current) > length($lead) && length($current) + 1 + length($word) > 79) {
      $out .= "$current\n";
      $current = $indent . $word;
    } else {
      $current .= (length($current) > length($lead) ? ' ' : '') . $word;
    }
  }
  return "$out$current\n";
}

# The date as Debian writes it, in English whatever the locale.
sub rfc2822 {
  my @t = gmtime(shift);
  my @days = qw(Sun Mon Tue Wed Thu Fri Sat);
  my @months = qw(Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec);
  return sprintf('%s, %02d %s %04d %02d:%02d:%02d +0000', $days[$t[6]], $t[3], $months[$t[4]],
                 $t[5] + 1900, $t[2], $t[1], $t[0]);
}

my $first = 1;
for my $e (@entries) {
  print "\n" unless $first;
  $first = 0;
  print "$package ($e->{version}) stable; urgency=medium\n\n";
  my $grouped = 0;
  for my $item (@{$e->{items}}) {
    (my $text = $item->{text}) =~ s/`//g;
    if ($item->{group}) {
      print wrap('  * ', $text);
      $grouped = 1;
    } elsif ($item->{sub} && $grouped) {
      print wrap('    - ', $text);
    } else {
      print wrap('  * ', $text);
    }
  }
  print "\n -- $maintainer  ", rfc2822($e->{time}), "\n";
}
