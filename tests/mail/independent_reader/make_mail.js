// Writes messages encoded by nodemailer (a widely used Node.js mailer) for
// the independent-reader test: one per sample of samples.json, rendered by its
// stream transport exactly as it would hand them to a server.
// Usage: node make_mail.js <nodemailer package dir> <samples.json> <out dir>
'use strict';

const fs = require('fs');
const path = require('path');

const [nodemailerDir, samplesPath, out] = process.argv.slice(2);
const nodemailer = require(path.resolve(nodemailerDir));
const samples = JSON.parse(fs.readFileSync(samplesPath, 'utf8'));
const transport = nodemailer.createTransport({ streamTransport: true, buffer: true, newline: 'windows' });

async function main() {
    for (const sample of samples) {
        const info = await transport.sendMail({
            from: { name: sample.name, address: 'sender@example.com' },
            to: 'reader@example.com',
            subject: sample.subject,
            text: sample.body,
            attachments: [{ filename: sample.attachment, content: Buffer.from('attachment bytes\n') }],
        });
        fs.writeFileSync(path.join(out, `nodemailer-${sample.id}.eml`), info.message);
    }
}

main().catch((error) => {
    console.error(error);
    process.exit(1);
});
