#!/usr/bin/perl
# Writes messages whose subject, sender name and attachment name are encoded
# by Perl's Encode "MIME-Header", for the independent-reader test: one per
# sample of samples.json. Usage: make_mail.pl <samples.json> <out dir>.
use strict;
use warnings;
use Encode qw(encode);
use JSON::PP;
use MIME::Base64 qw(encode_base64);

my ($samples_path, $out) = @ARGV;
open(my $in, '<:raw', $samples_path) or die "cannot read $samples_path: $!";
my $samples = JSON::PP->new->utf8->decode(do { local $/; <$in> });
close($in);

# Encode folds its words with CRLF and a blank, as a header wants.
sub header { return encode('MIME-Header', $_[0]); }

for my $sample (@$samples) {
    my $boundary = 'perl-encode-boundary';
    my $message = join("\r\n",
        'From: ' . header($sample->{name}) . ' <sender@example.com>',
        'To: reader@example.com',
        'Subject: ' . header($sample->{subject}),
        'MIME-Version: 1.0',
        "Content-Type: multipart/mixed; boundary=\"$boundary\"",
        '',
        "--$boundary",
        'Content-Type: text/plain; charset=UTF-8',
        'Content-Transfer-Encoding: base64',
        '',
        encode_base64(encode('UTF-8', $sample->{body}), "\r\n") . "--$boundary",
        'Content-Type: application/octet-stream',
        'Content-Disposition: attachment; filename="' . header($sample->{attachment}) . '"',
        'Content-Transfer-Encoding: base64',
        '',
        encode_base64("attachment bytes\n", "\r\n") . "--$boundary--",
        '');
    my $path = "$out/perl-encode-$sample->{id}.eml";
    open(my $file, '>:raw', $path) or die "cannot write $path: $!";
    print $file $message;
    close($file);
}
